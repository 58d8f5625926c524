#include "driver/setup.h"

#include <cstring>

#include "host/errors.h"
#include "host/numbers.h"
#include "host/paths.h"
#include "host/text.h"

namespace morvell {

namespace {

const std::string& argument(const std::vector<std::string>& argv,
                            std::size_t position) {
  if (position >= argv.size()) throw IndexError("list index out of range");
  return argv[position];
}

// A sample name from a names file must stay inside the dataset: it is
// joined to the dataset directories, so an absolute name or a ".."
// component would read and write elsewhere, and a NUL byte would cut the
// path short.
void check_inside_dataset(const std::string& entry, std::size_t line_number) {
  const std::string where = "names file line " + std::to_string(line_number) +
                            ": entry " + python_repr(entry);
  if (entry.find('\0') != std::string::npos) {
    throw ValueError(where + " holds a NUL byte");
  }
  const std::string name = sample_name(entry);
  if (!name.empty() && name.front() == '/') {
    throw ValueError(where + " is an absolute path outside the dataset");
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) {
      throw ValueError(where + " has a '..' component and leaves the dataset");
    }
    start = end + 1;
  }
}

void make_dir_if_missing(const std::string& path) {
  if (!path_exists(path)) make_dirs(path);
}

}  // namespace

std::string sample_name(const std::string& entry) {
  return path_splitext(entry).first;
}

std::string tile_name(const std::string& name, std::int64_t idx) {
  return name + "-" + std::to_string(idx);
}

Layout set_up(const std::vector<std::string>& argv, const Recipe& recipe) {
  Layout layout;
  layout.recipe = recipe;
  layout.in_dir = argument(argv, 1);
  layout.out_dir = argument(argv, 2);
  std::size_t names_at = 3;
  if (!recipe.geometry.size_mode) {
    layout.splits = parse_int(argument(argv, 3));
    names_at = 4;
  }

  if (argv.size() > names_at) {
    const std::vector<std::string> lines = read_lines(argv[names_at]);
    layout.names.reserve(lines.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
      std::string entry(strip_space(lines[k]));
      check_inside_dataset(entry, k + 1);
      layout.names.push_back(std::move(entry));
    }
    layout.names_from_file = true;
  }

  make_dir_if_missing(layout.out_dir);
  layout.jpg_in_dir = path_join(layout.in_dir, "JPEGImages");
  layout.xml_in_dir = path_join(layout.in_dir, "Annotations");
  layout.jpg_out_dir = path_join(layout.out_dir, "JPEGImages");
  layout.xml_out_dir = path_join(layout.out_dir, "Annotations");
  make_dir_if_missing(layout.jpg_out_dir);
  make_dir_if_missing(layout.xml_out_dir);

  if (!layout.names_from_file) layout.names = list_dir(layout.xml_in_dir);
  return layout;
}

}  // namespace morvell

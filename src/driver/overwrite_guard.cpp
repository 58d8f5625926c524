#include "driver/overwrite_guard.h"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/errors.h"
#include "host/paths.h"

namespace morvell {

namespace {

using FileId = std::pair<dev_t, ino_t>;

// The identity of the regular file at `path` (links followed), or nothing:
// only a regular file can be emptied or replaced by a write, and a device
// such as /dev/stdout may stand for both a names file and a list.
std::optional<FileId> regular_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return FileId{st.st_dev, st.st_ino};
}

// The first folder on the way to the file at `path` that does not exist,
// where a ".." after it leads back out of it; else nothing. The records
// make their missing folders (driver/records.h), and such a path names a
// file that only the made folder leads to: out of sight of the checks here.
std::optional<std::string> missing_folder_left_by_dots(
    const std::string& path) {
  std::optional<std::string> missing;
  std::size_t start = 0;
  std::size_t slash = path.find('/');
  while (slash != std::string::npos) {  // each folder component
    const std::string_view part(path.data() + start, slash - start);
    if (part == ".." && missing) return missing;
    if (!missing && !part.empty() && !path_exists(path.substr(0, slash))) {
      missing = path.substr(0, slash);
    }
    start = slash + 1;
    slash = path.find('/', start);
  }
  return std::nullopt;
}

// A file the run writes that is already there.
struct Written {
  std::string option;  // "--list", "--manifest", "--to coco", "--to yolo"
  std::string path;
  FileId id;
};

// Every input file of the layout that exists, by identity, with the first
// path that reached it.
class Inputs {
 public:
  Inputs(const Layout& layout, const std::string& names_file)
      : names_file_(names_file) {
    const Recipe& r = layout.recipe;
    // First, so that a names file that is also another input is named as
    // the names file.
    if (!names_file.empty()) add(names_file);
    if (!r.classes_file.empty()) add(r.classes_file);
    if (layout.coco) add(layout.coco->source);
    if (r.from == Format::kYolo || r.from == Format::kYoloObb) {
      add(path_join(layout.in_dir, "data.yaml"));
      add(path_join(layout.in_dir, "classes.txt"));
    }
    std::vector<std::string> listed;
    const std::vector<std::string>* names = &layout.names;
    if (!layout.names_from_file && r.from == Format::kVoc) {
      try {
        listed = list_dir(layout.xml_in_dir);
      } catch (const OSError&) {
        // Set-up lists it again in its turn and fails there.
      }
      names = &listed;
    }
    for (const std::string& entry : *names) {
      const auto [name, ext] = path_splitext(entry);
      add(picture_file(layout, name, ext));
      if (!layout.coco) {
        add(path_join(layout.xml_in_dir, name + layout.label_in_ext));
      }
    }
  }

  // The input that the file `id` is ("the names file 'n.txt'"), or
  // nothing.
  std::optional<std::string> overwritten(const FileId& id) const {
    const auto it = paths_.find(id);
    if (it == paths_.end()) return std::nullopt;
    if (!names_file_.empty() && it->second == names_file_) {
      return "the names file '" + it->second + "'";
    }
    return "the input file '" + it->second + "'";
  }

 private:
  void add(const std::string& path) {
    if (const auto id = regular_file(path)) paths_.emplace(*id, path);
  }

  std::string names_file_;
  std::map<FileId, std::string> paths_;
};

}  // namespace

void check_no_input_is_overwritten(const Layout& layout,
                                   const std::string& names_file) {
  const Recipe& r = layout.recipe;
  std::vector<Written> written;
  for (const auto& [option, file] :
       {std::pair{"--list", &r.list_file},
        std::pair{"--manifest", &r.manifest_file}}) {
    if (file->empty()) continue;
    const std::string path = shard_file(*file, r.shard);
    if (const auto folder = missing_folder_left_by_dots(path)) {
      throw UsageError(std::string(option) + " '" + path + "' leads out of '" +
                       *folder + "', a folder that does not exist, by '..'");
    }
    if (const auto id = regular_file(path)) {
      written.push_back({option, path, *id});
    }
  }
  if (written.size() == 2 && written[0].id == written[1].id) {
    throw UsageError("--list '" + written[0].path + "' and --manifest '" +
                     written[1].path + "' are the same file");
  }
  const bool coco_out = r.to == Format::kCoco;
  const std::string dataset_file =
      coco_out ? path_join(layout.out_dir, "annotations.json")
      : r.to == Format::kYolo || r.to == Format::kYoloObb
          ? path_join(layout.out_dir, "data.yaml")
          : std::string();
  const std::string to = std::string("--to ") + format_name(r.to);
  if (!dataset_file.empty()) {
    if (const auto id = regular_file(dataset_file)) {
      written.push_back({to, dataset_file, *id});
    }
  }
  if (!written.empty()) {
    const Inputs inputs(layout, names_file);
    for (const Written& w : written) {
      const std::optional<std::string> input = inputs.overwritten(w.id);
      if (!input) continue;
      if (w.option == to) {
        throw UsageError(to + " would overwrite " + *input +
                         ", which is the output's " +
                         (coco_out ? "annotations.json" : "data.yaml"));
      }
      throw UsageError(w.option + " '" + w.path + "' would overwrite " +
                       *input);
    }
  }
  // The dataset file is written whole at the end: the images that an
  // earlier run's file names would be lost while their pictures stay.
  struct stat st;
  if (coco_out && ::lstat(dataset_file.c_str(), &st) == 0) {
    throw UsageError(to + " would replace '" + dataset_file +
                     "' and lose the images it names: remove it, or write "
                     "to another OUT_DIR");
  }
}

}  // namespace morvell

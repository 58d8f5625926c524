#include "driver/setup.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

#include "annotation/yolo.h"
#include "driver/overwrite_guard.h"
#include "driver/setup_classes.h"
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
  if (path_exists(path)) return;
  try {
    make_dirs(path);
  } catch (const OSError& e) {
    // Another run into the same output (a shard of the same job) made it
    // between the look and the making.
    if (e.error_number() != EEXIST || !path_is_directory(path)) throw;
  }
}

// True for the formats whose datasets are listed by their pictures, a
// label file beside each.
bool listed_by_pictures(Format format) {
  return format == Format::kYolo || format == Format::kYoloObb ||
         format == Format::kDota || format == Format::kGeojson;
}

// A sample name stands on a line of its own in the progress lines, the
// list and the manifest, so it cannot hold a line end.
void check_one_line(const std::string& dir, const std::string& entry) {
  if (entry.find_first_of("\r\n") != std::string::npos) {
    throw ValueError(python_repr(path_join(dir, entry)) +
                     ": a sample name cannot hold a line end (the list and "
                     "the manifest give one name a line)");
  }
}

// A YOLO, YOLO-OBB or DOTA dataset listed by its pictures. Two pictures of
// one stem would be one sample, and a label whose picture is missing is
// refused: the dataset is not what its labels say.
std::vector<std::string> list_picture_samples(const Layout& layout) {
  std::vector<std::string> names;
  std::map<std::string, std::string> stems;  // stem -> its picture
  for (std::string& f : list_tree(layout.jpg_in_dir)) {
    const auto [name, ext] = path_splitext(f);
    if (!is_picture_ext(ext, layout.recipe.from)) continue;
    check_one_line(layout.jpg_in_dir, f);
    const auto [it, added] = stems.emplace(name, f);
    if (!added) {
      const auto [first, second] = std::minmax(it->second, f);
      throw ValueError(path_join(layout.jpg_in_dir, first) + " and " +
                       path_join(layout.jpg_in_dir, second) +
                       " are both sample " + python_repr(name));
    }
    names.push_back(std::move(f));
  }
  if (path_is_directory(layout.xml_in_dir)) {
    for (const std::string& l : list_tree(layout.xml_in_dir)) {
      const auto [name, ext] = path_splitext(l);
      if (ext == layout.label_in_ext && stems.count(name) == 0) {
        throw ValueError(path_join(layout.xml_in_dir, l) +
                         ": a label without a picture in " + layout.jpg_in_dir);
      }
    }
  }
  return names;
}

// New VOC documents (from a YOLO or COCO input) hold the class names as
// <name> texts, which must be characters XML holds: pugixml would cut a
// name at a NUL and write any other such character as it is, into a file
// that no parser reads.
void check_names_for_xml(const Layout& layout) {
  if (layout.recipe.to != Format::kVoc || layout.recipe.from == Format::kVoc) {
    return;
  }
  const ClassList& classes =
      layout.coco ? layout.coco->classes : layout.classes;
  for (std::size_t k = 0; k < classes.size(); ++k) {
    const std::string& name = classes.names()[k];
    const std::string bad = first_char_xml_cannot_hold(name);
    if (bad.empty()) continue;
    const std::string what = python_repr(name) + " holds " + bad +
                             ", which an XML annotation cannot hold (--to voc)";
    if (layout.coco) {
      throw ValueError(layout.coco->source + ": $.categories[" +
                       std::to_string(layout.coco->category_places[k]) +
                       "].name: " + what);
    }
    throw ValueError(classes.origin() + ": class " + std::to_string(k) + " " +
                     what);
  }
}

void write_data_yaml(const Layout& layout) {
  std::string dataset = layout.out_dir;
  char resolved[PATH_MAX];
  if (::realpath(layout.out_dir.c_str(), resolved) != nullptr) {
    dataset = resolved;
  }
  const std::string target = path_join(layout.out_dir, "data.yaml");
  AtomicWrites writes;
  AtomicWrites::commit(
      writes.stage(target, data_yaml_text(dataset, layout.classes)), target);
}

// The subdirectories of the output that tiles of `sub/name` samples go to.
void make_sample_dirs(const Layout& layout) {
  std::set<std::string> heads;
  for (const std::string& entry : layout.names) {
    const std::string name = sample_name(entry);
    const auto slash = name.rfind('/');
    if (slash != std::string::npos) heads.insert(name.substr(0, slash));
  }
  for (const std::string& head : heads) {
    make_dir_if_missing(path_join(layout.jpg_out_dir, head));
    if (layout.recipe.to != Format::kCoco) {
      make_dir_if_missing(path_join(layout.xml_out_dir, head));
    }
  }
}

}  // namespace

std::string classes_notice(const Layout& layout) {
  const Recipe& r = layout.recipe;
  if ((r.from != Format::kVoc && r.from != Format::kDota &&
       r.from != Format::kGeojson) ||
      r.to == Format::kVoc || r.to == Format::kDota ||
      !r.classes_file.empty()) {
    return "";
  }
  if (layout.classes.size() == 0) return "morvell: classes: none\n";
  std::string line = "morvell: classes: ";
  for (std::size_t k = 0; k < layout.classes.size(); ++k) {
    const std::string& name = layout.classes.names()[k];
    const bool plain =
        std::none_of(name.begin(), name.end(), [](unsigned char c) {
          return c == ',' || c == '\'' || c == '"' || c < 0x20 || c == 0x7f;
        });
    line += (k > 0 ? ", " : "") + (plain ? name : python_repr(name));
  }
  return line + " (pin them with --classes FILE)\n";
}

std::string tile_name(const std::string& name, std::int64_t idx) {
  return name + "-" + std::to_string(idx);
}

namespace {

// set_up() and read_layout(): with `create` false nothing is checked
// against the output, and nothing is made or written.
Layout build_layout(const std::vector<std::string>& argv, const Recipe& recipe,
                    bool create) {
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

  const bool yolo_in =
      recipe.from == Format::kYolo || recipe.from == Format::kYoloObb;
  const bool yolo_out =
      recipe.to == Format::kYolo || recipe.to == Format::kYoloObb;
  const FormatDirs in = format_dirs(recipe.from);
  const FormatDirs out = format_dirs(recipe.to);
  layout.jpg_in_dir = path_join(layout.in_dir, in.pictures);
  layout.xml_in_dir = path_join(layout.in_dir, in.labels);
  layout.label_in_ext = in.label_ext;
  const bool coco_out = recipe.to == Format::kCoco;
  layout.label_out_ext = out.label_ext;
  if (recipe.from == Format::kCoco) {
    // The whole dataset file is read now: what is wrong with it as a whole
    // is met before anything is created.
    layout.xml_in_dir = layout.in_dir;
    layout.coco = read_coco(recipe.coco_json.empty()
                                ? path_join(layout.in_dir, "annotations.json")
                                : recipe.coco_json,
                            recipe.skip_crowd);
    if (!layout.names_from_file) {
      for (const CocoDataset::Image& im : layout.coco->images) {
        layout.names.push_back(im.file_name);
      }
    }
  }
  // What a YOLO or DOTA input holds is known before anything is created.
  if (listed_by_pictures(recipe.from) && !layout.names_from_file) {
    layout.names = list_picture_samples(layout);
  }
  if (!recipe.classes_file.empty()) {
    layout.classes = read_class_file(recipe.classes_file,
                                     "--classes " + recipe.classes_file);
  } else if (yolo_in) {
    layout.classes = yolo_classes(layout);
  } else if (recipe.from == Format::kDota && recipe.to != Format::kDota) {
    layout.classes = dota_classes(layout);
  } else if (recipe.from == Format::kGeojson && recipe.to != Format::kDota) {
    layout.classes = geojson_classes(layout);
  } else if (layout.coco) {
    layout.classes = layout.coco->classes;
  }
  check_names_for_xml(layout);

  if (create) {
    check_no_input_is_overwritten(
        layout, layout.names_from_file ? argv[names_at] : std::string());
    make_dir_if_missing(layout.out_dir);
  }
  // COCO: the pictures in images/, one annotations.json beside them.
  layout.jpg_out_dir = path_join(layout.out_dir, out.pictures);
  layout.xml_out_dir =
      coco_out ? layout.out_dir : path_join(layout.out_dir, out.labels);
  if (create) {
    make_dir_if_missing(layout.jpg_out_dir);
    make_dir_if_missing(layout.xml_out_dir);
  }

  if (!layout.names_from_file && recipe.from == Format::kVoc) {
    layout.names = list_dir(layout.xml_in_dir);
    for (const std::string& entry : layout.names) {
      check_one_line(layout.xml_in_dir, entry);
    }
  }
  if (recipe.from == Format::kVoc && recipe.to != Format::kVoc &&
      recipe.classes_file.empty()) {
    layout.classes = voc_classes(layout);
  }
  if (create && (recipe.from != Format::kVoc || recipe.to != Format::kVoc)) {
    make_sample_dirs(layout);
  }
  if (create && yolo_out) write_data_yaml(layout);
  return layout;
}

}  // namespace

Layout set_up(const std::vector<std::string>& argv, const Recipe& recipe) {
  return build_layout(argv, recipe, /*create=*/true);
}

Layout read_layout(const std::vector<std::string>& argv, const Recipe& recipe) {
  return build_layout(argv, recipe, /*create=*/false);
}

}  // namespace morvell

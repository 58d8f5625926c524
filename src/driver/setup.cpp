#include "driver/setup.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "annotation/yolo.h"
#include "driver/overwrite_guard.h"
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

constexpr const char* kPictureExts[] = {".jpg", ".jpeg", ".png", ".tif",
                                        ".tiff"};

// A picture's extension in any case ("IMG_1.JPG"), as trainers take it.
bool is_picture_ext(const std::string& ext) {
  for (const char* e : kPictureExts) {
    if (ext.size() == std::strlen(e) &&
        std::equal(ext.begin(), ext.end(), e, [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        })) {
      return true;
    }
  }
  return false;
}

std::string upper_case(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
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

// A YOLO dataset listed by its pictures. Two pictures of one stem would be
// one sample, and a label whose picture is missing is refused: the dataset
// is not what its labels say.
std::vector<std::string> list_yolo_samples(const Layout& layout) {
  std::vector<std::string> names;
  std::map<std::string, std::string> stems;  // stem -> its picture
  for (std::string& f : list_tree(layout.jpg_in_dir)) {
    const auto [name, ext] = path_splitext(f);
    if (!is_picture_ext(ext)) continue;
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
      if (ext == ".txt" && stems.count(name) == 0) {
        throw ValueError(path_join(layout.xml_in_dir, l) +
                         ": a label without a picture in " + layout.jpg_in_dir);
      }
    }
  }
  return names;
}

// Without names, a YOLO input's ids name themselves up to the highest in
// use, each id below it too. An id from 2^16 on is refused: that is beyond
// every detection taxonomy in use (LVIS's 1,203 categories, even
// ImageNet-21k's 21,841 classes), so it is a mistaken field far more often
// than a class, and the names stay within a few MB where an id of 3e9
// would make gigabytes of them.
constexpr std::int64_t kMostIdsAsNames = std::int64_t{1} << 16;

// The class list of a YOLO input without --classes.
ClassList yolo_classes(const Layout& layout) {
  const std::string yaml = path_join(layout.in_dir, "data.yaml");
  if (path_exists(yaml)) return read_data_yaml(yaml);
  const std::string txt = path_join(layout.in_dir, "classes.txt");
  if (path_exists(txt)) return read_class_file(txt, txt);
  std::optional<std::int64_t> highest;
  for (const std::string& entry : layout.names) {
    const std::string path =
        path_join(layout.xml_in_dir, sample_name(entry) + layout.label_in_ext);
    std::string text;
    try {
      text = read_file(path);
    } catch (const OSError&) {
      continue;  // the pass meets it
    }
    const auto h = highest_yolo_class_id(text);
    if (!h) continue;
    if (h->id >= kMostIdsAsNames) {
      throw ValueError(path + ":" + std::to_string(h->line) + ": class id " +
                       std::to_string(h->id) +
                       " has no name, and ids name themselves only below " +
                       std::to_string(kMostIdsAsNames) +
                       ": name the classes with --classes FILE or " +
                       path_join(layout.in_dir, "data.yaml"));
    }
    if (!highest || h->id > *highest) highest = h->id;
  }
  std::vector<std::string> names;
  for (std::int64_t id = 0; highest && id <= *highest; ++id) {
    names.push_back(std::to_string(id));
  }
  return ClassList(std::move(names), "the class ids of " + layout.xml_in_dir);
}

// The class names of every VOC annotation of the input (Annotations and
// its subdirectories), in byte order, whichever samples the run takes: the
// splits of one dataset, tiled one after another, get the same ids. Each
// file is scanned for its names only, without the tree the pass builds. A
// file or directory that cannot be read is passed over: a run that takes
// it meets its error in the pass.
ClassList voc_classes(const Layout& layout) {
  std::vector<std::string> files;
  try {
    files = list_tree(layout.xml_in_dir);
  } catch (const OSError&) {
  }
  std::set<std::string> names;
  for (const std::string& file : files) {
    if (path_splitext(file).second != ".xml") continue;
    try {
      for (std::string& name :
           voc_class_names(path_join(layout.xml_in_dir, file))) {
        names.insert(std::move(name));
      }
    } catch (const Error&) {
    }
  }
  return ClassList(std::vector<std::string>(names.begin(), names.end()),
                   "the class names of " + layout.xml_in_dir);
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

std::string sample_name(const std::string& entry) {
  return path_splitext(entry).first;
}

std::string picture_file(const Layout& layout, const std::string& name,
                         const std::string& ext) {
  if (layout.recipe.from == Format::kVoc) {
    return path_join(layout.jpg_in_dir, name + ".jpg");
  }
  if (layout.coco) {
    // images/<file_name>, or <file_name> beside the dataset file's
    // directory when only that exists.
    const auto it = layout.coco->by_sample.find(name);
    const std::string file = it == layout.coco->by_sample.end()
                                 ? name + ext
                                 : layout.coco->images[it->second].file_name;
    const std::string in_images = path_join(layout.jpg_in_dir, file);
    const std::string beside = path_join(layout.in_dir, file);
    return !path_exists(in_images) && path_exists(beside) ? beside : in_images;
  }
  if (is_picture_ext(ext)) return path_join(layout.jpg_in_dir, name + ext);
  for (const bool upper : {false, true}) {
    for (const char* e : kPictureExts) {
      const std::string path = path_join(
          layout.jpg_in_dir, name + (upper ? upper_case(e) : std::string(e)));
      if (path_exists(path)) return path;
    }
  }
  return path_join(layout.jpg_in_dir, name + ".jpg");
}

std::string classes_notice(const Layout& layout) {
  const Recipe& r = layout.recipe;
  if (r.from != Format::kVoc || r.to == Format::kVoc ||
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

  const bool yolo_in = recipe.from == Format::kYolo;
  const bool yolo_out = recipe.to == Format::kYolo;
  layout.jpg_in_dir = path_join(
      layout.in_dir, recipe.from == Format::kVoc ? "JPEGImages" : "images");
  layout.xml_in_dir =
      path_join(layout.in_dir, yolo_in ? "labels" : "Annotations");
  layout.label_in_ext = yolo_in ? ".txt" : ".xml";
  const bool coco_out = recipe.to == Format::kCoco;
  layout.label_out_ext = yolo_out ? ".txt" : coco_out ? "" : ".xml";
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
  // What a YOLO input holds is known before anything is created.
  if (yolo_in && !layout.names_from_file) {
    layout.names = list_yolo_samples(layout);
  }
  if (!recipe.classes_file.empty()) {
    layout.classes = read_class_file(recipe.classes_file,
                                     "--classes " + recipe.classes_file);
  } else if (yolo_in) {
    layout.classes = yolo_classes(layout);
  } else if (layout.coco) {
    layout.classes = layout.coco->classes;
  }
  check_names_for_xml(layout);

  check_no_input_is_overwritten(
      layout, layout.names_from_file ? argv[names_at] : std::string());
  make_dir_if_missing(layout.out_dir);
  // COCO: the pictures in images/, one annotations.json beside them.
  layout.jpg_out_dir =
      path_join(layout.out_dir, yolo_out || coco_out ? "images" : "JPEGImages");
  layout.xml_out_dir =
      coco_out ? layout.out_dir
               : path_join(layout.out_dir, yolo_out ? "labels" : "Annotations");
  make_dir_if_missing(layout.jpg_out_dir);
  make_dir_if_missing(layout.xml_out_dir);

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
  if (recipe.from != Format::kVoc || recipe.to != Format::kVoc) {
    make_sample_dirs(layout);
  }
  if (yolo_out) write_data_yaml(layout);
  return layout;
}

}  // namespace morvell

// The class lists of a dataset that set-up decides (driver/setup.h).
#include "driver/setup_classes.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "annotation/clip.h"
#include "annotation/geojson.h"
#include "annotation/oriented.h"
#include "annotation/yolo.h"
#include "host/errors.h"
#include "host/paths.h"

namespace morvell {

namespace {

// Without names, a YOLO input's ids name themselves up to the highest in
// use, each id below it too. An id from 2^16 on is refused: that is beyond
// every detection taxonomy in use (LVIS's 1,203 categories, even
// ImageNet-21k's 21,841 classes), so it is a mistaken field far more often
// than a class, and the names stay within a few MB where an id of 3e9
// would make gigabytes of them.
constexpr std::int64_t kMostIdsAsNames = std::int64_t{1} << 16;

}  // namespace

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

namespace {

// The class names that `names_of(text, path)` reads off every label file
// of the input with extension `ext`, in byte order, as voc_classes() reads
// a VOC input's.
template <typename NamesOf>
ClassList label_file_classes(const Layout& layout, const char* ext,
                             NamesOf&& names_of) {
  std::vector<std::string> files;
  try {
    files = list_tree(layout.xml_in_dir);
  } catch (const OSError&) {
  }
  std::set<std::string> names;
  for (const std::string& file : files) {
    if (path_splitext(file).second != ext) continue;
    try {
      const std::string path = path_join(layout.xml_in_dir, file);
      for (std::string& name : names_of(read_file(path), path)) {
        names.insert(std::move(name));
      }
    } catch (const Error&) {
    }
  }
  return ClassList(std::vector<std::string>(names.begin(), names.end()),
                   "the class names of " + layout.xml_in_dir);
}

}  // namespace

ClassList dota_classes(const Layout& layout) {
  return label_file_classes(layout, ".txt",
                            [](const std::string& text, const std::string&) {
                              return dota_class_names(text);
                            });
}

ClassList geojson_classes(const Layout& layout) {
  const std::string& key = layout.recipe.class_property;
  return label_file_classes(
      layout, ".geojson",
      [&](const std::string& text, const std::string& path) {
        return geojson_class_names(text, path, key);
      });
}

}  // namespace morvell

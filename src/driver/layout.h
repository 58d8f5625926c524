// The layout of a run: its recipe, where it reads and writes, the class
// list and the samples, as set-up (driver/setup.h) decides them before the
// pass. A plain value: the pass and the checks before it only read it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "annotation/coco.h"
#include "driver/recipe.h"

namespace morvell {

struct Layout {
  Recipe recipe;
  std::string in_dir;
  std::string out_dir;
  std::int64_t splits = 0;  // grid mode
  std::string jpg_in_dir;   // in_dir/JPEGImages (YOLO: images)
  std::string xml_in_dir;   // in_dir/Annotations (YOLO: labels)
  std::string jpg_out_dir;  // out_dir/JPEGImages (YOLO: images)
  std::string xml_out_dir;  // out_dir/Annotations (YOLO: labels)
  std::string label_in_ext = ".xml", label_out_ext = ".xml";
  ClassList classes;                        // empty for VOC to VOC
  std::shared_ptr<const CocoDataset> coco;  // COCO input
  // One entry per sample, in processing order: the names file's lines
  // without their line end and surrounding white space, or the entries of
  // xml_in_dir as the operating system lists them.
  std::vector<std::string> names;
  bool names_from_file = false;
};

// The sample name of a names entry: the entry less its extension.
std::string sample_name(const std::string& entry);

// The picture file of the sample `name` (entry extension `ext`): VOC's
// name.jpg; the others' with the entry's picture extension, else the
// first of the format's extensions, in lower then upper case, that exists.
std::string picture_file(const Layout& layout, const std::string& name,
                         const std::string& ext);

}  // namespace morvell

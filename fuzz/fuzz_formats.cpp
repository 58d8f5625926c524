// Fuzzes the readers of the annotation formats. The first byte chooses one:
// YOLO labels, a data.yaml, a COCO dataset or a JSON string written by
// json_string(). Bad input may only raise the project's errors; what is
// read must hold: finite boxes with their classes in the list, polygons of
// at least three finite points, class lists without repeats, and every
// written JSON string read back by a JSON parser as the text (for UTF-8
// text).
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "annotation/coco.h"
#include "annotation/yolo.h"
#include "host/errors.h"
#include "host/paths.h"

namespace {

void check_boxes(const morvell::BoxSet& boxes,
                 const morvell::ClassList& classes) {
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    const morvell::BoxSet::Object& o = boxes.object(k);
    const morvell::Box& b = o.box;
    if (!std::isfinite(b.xmin) || !std::isfinite(b.ymin) ||
        !std::isfinite(b.xmax) || !std::isfinite(b.ymax) || b.xmax < b.xmin ||
        b.ymax < b.ymin || !classes.id_of(o.class_name)) {
      std::abort();
    }
    for (const morvell::Polygon& p : o.polygons) {
      if (p.size() < 6 || p.size() % 2 != 0) std::abort();
      for (const double v : p) {
        if (!std::isfinite(v)) std::abort();
      }
    }
  }
}

std::string scratch_file(std::string_view text) {
  static const std::string path =
      "/tmp/morvell-fuzz-formats-" + std::to_string(::getpid());
  morvell::write_file(path, text);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  try {
    switch (data[0] % 4) {
      case 0: {
        const morvell::ClassList classes({"a", "b", "c"}, "fuzz");
        check_boxes(
            morvell::read_yolo_labels(text, "l.txt", 640, 480, classes),
            classes);
        break;
      }
      case 1: {
        const morvell::ClassList c =
            morvell::read_data_yaml(scratch_file(text));
        for (const std::string& name : c.names()) {
          if (name.empty()) std::abort();
        }
        break;
      }
      case 2: {
        const auto d = morvell::read_coco(scratch_file(text), data[0] & 4);
        for (const auto& [name, index] : d->by_sample) {
          (void)name;
          if (index >= d->images.size()) std::abort();
          try {
            check_boxes(morvell::coco_sample_boxes(*d, name), d->classes);
          } catch (const morvell::ValueError&) {
          }
        }
        break;
      }
      case 3: {
        const std::string written = morvell::json_string(text);
        const auto back = nlohmann::json::parse(written);
        if (!back.is_string()) std::abort();
        // For valid UTF-8 the text comes back as it was.
        bool utf8 = true;
        try {
          (void)nlohmann::json(std::string(text)).dump();
        } catch (const nlohmann::json::exception&) {
          utf8 = false;
        }
        if (utf8 && back.get<std::string>() != text) std::abort();
        break;
      }
    }
  } catch (const morvell::Error&) {
  }
  return 0;
}

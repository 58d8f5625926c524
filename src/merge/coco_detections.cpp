// The COCO reader of detections, DetectionReader::add_coco()
// (detections.h): a results list by image id or file name, or a COCO
// dataset whose annotations are the detections. Every fault is a
// ValueError naming the source and the JSON path.
#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "annotation/json_error.h"
#include "host/errors.h"
#include "host/paths.h"
#include "host/text.h"
#include "merge/class_note.h"
#include "merge/detections.h"

namespace morvell::merge {

namespace {

// Parses COCO text and appends one Detection per list entry to set_.detections. For a dataset, the
// images are first mapped to manifest tiles by file name; that map must be complete before the
// annotations are walked, since their image ids are looked up in it. Each record then settles its
// tile, class, box and score in that order and is appended once these have passed, so a throw
// leaves the earlier records in set_.
std::string type_name(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "boolean";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

// A finite JSON number (integer or not) into *v; false for anything else.
bool number_of(simdjson::dom::element e, double* v) {
  // simdjson keeps a whole number as int64, or as uint64 when it is above the int64 range, such as
  // 9223372036854775808. value_unsafe() skips the type check, which holds here because the is_
  // test has just been made.
  if (e.is_int64()) {
    *v = static_cast<double>(e.get_int64().value_unsafe());
  } else if (e.is_uint64()) {
    *v = static_cast<double>(e.get_uint64().value_unsafe());
  } else if (e.get_double().get(*v)) {
    // get() returns an error code that tests true on failure, here and in the conditions below, so
    // a text, a boolean or null ends here.
    return false;
  }
  return std::isfinite(*v);
}

// "[3].score", or "annotations[3].score" for a list inside an object.
std::string json_path(const char* list, std::size_t index, const char* key) {
  return list + ("[" + std::to_string(index) + "]") +
         (key ? std::string(".") + key : "");
}

// A tile by a file name: the tile's name, or that with an extension.
std::optional<std::size_t> tile_by_file(const Manifest& manifest,
                                        const std::string& name) {
  // The full name goes first so that a tile whose own name holds a dot is matched whole. A name
  // such as "r1.png" that is no tile is then tried as "r1".
  std::optional<std::size_t> found = manifest.find(name);
  if (!found) found = manifest.find(path_splitext(name).first);
  return found;
}

}  // namespace

void DetectionReader::add_coco(std::string_view text,
                               const std::string& source) {
  namespace dom = simdjson::dom;
  // The elements, arrays and string_views taken from doc point into the parser's memory, so the
  // parser has to live until the last record is read.
  dom::parser parser;
  const simdjson::padded_string padded(text.data(), text.size());
  dom::element doc;
  if (const auto error = parser.parse(padded).get(doc)) {
    throw_invalid_json(text, source, simdjson::error_message(error),
                       OtherCause::kAdded);
  }
  dom::array list;
  // A COCO dataset (morvell's own COCO output, whose annotations are the
  // kept boxes) names its images in "images"; a results list by image id
  // counts the manifest's rows.
  std::unordered_map<std::int64_t, std::size_t> image_tiles;
  const char* list_name = "";
  if (doc.is_object()) {
    dom::array images;
    // A missing key and a value that is not an array both come out as an error here, so either
    // gets the same message.
    if (doc["annotations"].get_array().get(list) ||
        doc["images"].get_array().get(images)) {
      throw ValueError(source +
                       ": expected a list of detections, or an object with "
                       "the lists \"images\" and \"annotations\"");
    }
    list_name = "annotations";
    std::size_t k = 0;
    for (dom::element image : images) {
      std::int64_t id = 0;
      std::string_view file;
      if (image["id"].get_int64().get(id) ||
          image["file_name"].get_string().get(file)) {
        throw ValueError(source + ": " + json_path("images", k, nullptr) +
                         ": expected an integer id and a file_name, found " +
                         simdjson::minify(image));
      }
      const std::optional<std::size_t> tile =
          tile_by_file(manifest_, std::string(file));
      if (!tile) {
        throw ValueError(source + ": " + json_path("images", k, "file_name") +
                         ": tile " + python_repr(std::string(file)) +
                         " is not in the manifest " + manifest_.source());
      }
      // emplace() leaves the first entry alone and returns false when the id is taken. Two ids may
      // still name the same tile.
      if (!image_tiles.emplace(id, *tile).second) {
        throw ValueError(source + ": " + json_path("images", k, "id") +
                         ": image " + std::to_string(id) + " comes twice");
      }
      ++k;
    }
  } else if (doc.get_array().get(list)) {
    throw ValueError(source + ": expected a list of detections, found " +
                     type_name(doc));
  }
  const auto& tiles = manifest_.tiles();
  const std::string where = source + ": ";
  set_.detections.reserve(set_.detections.size() + list.size());
  std::size_t k = 0;
  for (dom::element r : list) {
    dom::object record;
    if (r.get_object().get(record)) {
      throw ValueError(where + json_path(list_name, k, nullptr) +
                       ": expected an object, found " + simdjson::minify(r));
    }
    std::optional<std::size_t> tile;
    dom::element value;
    // An error means the key is absent, which is allowed as long as file_name gives the tile. A
    // key that is present with null fails the integer test.
    if (!record["image_id"].get(value)) {
      std::int64_t v = 0;
      if (value.get_int64().get(v)) {
        throw ValueError(where + json_path(list_name, k, "image_id") +
                         ": not an integer: " + simdjson::minify(value));
      }
      if (*list_name != '\0') {
        const auto it = image_tiles.find(v);
        if (it == image_tiles.end()) {
          throw ValueError(where + json_path(list_name, k, "image_id") +
                           ": image " + std::to_string(v) +
                           " is not in \"images\"");
        }
        tile = it->second;
      } else if (v < 1 || v > static_cast<std::int64_t>(tiles.size())) {
        throw ValueError(where + json_path(list_name, k, "image_id") +
                         ": image " + std::to_string(v) +
                         " is not in the manifest " + manifest_.source() +
                         " (images 1 to " + std::to_string(tiles.size()) + ")");
      } else {
        // Image ids of a results list count from 1 and tiles from 0: with 3 tiles, id 1 is tile 0
        // and id 3 is tile 2. The range test above keeps an id of 0 from wrapping to a huge index
        // in this cast.
        tile = static_cast<std::size_t>(v - 1);
      }
    }
    if (!record["file_name"].get(value)) {
      std::string_view name_view;
      if (value.get_string().get(name_view)) {
        throw ValueError(where + json_path(list_name, k, "file_name") +
                         ": not a text: " + simdjson::minify(value));
      }
      const std::string name(name_view);
      const std::optional<std::size_t> found = tile_by_file(manifest_, name);
      if (!found) {
        throw ValueError(where + json_path(list_name, k, "file_name") +
                         ": tile " + python_repr(name) +
                         " is not in the manifest " + manifest_.source());
      }
      // Both keys may be given. They are compared as tile indexes, so they agree whenever they
      // lead to the same tile, also when image_id came through the dataset's images.
      if (tile && *tile != *found) {
        throw ValueError(where + json_path(list_name, k, nullptr) +
                         ": image_id " + std::to_string(*tile + 1) +
                         " and file_name " + python_repr(name) +
                         " name different tiles");
      }
      tile = found;
    }
    if (!tile) {
      throw ValueError(where + json_path(list_name, k, nullptr) +
                       ": neither image_id nor file_name");
    }
    Detection d;
    d.tile = static_cast<std::uint32_t>(*tile);
    if (record["category_id"].get(value)) {
      throw ValueError(where + json_path(list_name, k, nullptr) +
                       ": no category_id");
    }
    if (value.get_int64().get(d.class_id)) {
      throw ValueError(where + json_path(list_name, k, "category_id") +
                       ": not an integer: " + simdjson::minify(value));
    }
    // Categories count from 1 here: with 3 classes, 1 to 3 pass and 0 and 4 are refused. The id is
    // stored as read, not shifted to 0. Without a class list, any 64-bit integer is taken.
    if (classes_ && (d.class_id < 1 || d.class_id > static_cast<std::int64_t>(
                                                        classes_->size()))) {
      throw ValueError(where + json_path(list_name, k, "category_id") +
                       ": category " + std::to_string(d.class_id) +
                       classes_note(*classes_));
    }
    if (record["bbox"].get(value)) {
      throw ValueError(where + json_path(list_name, k, nullptr) + ": no bbox");
    }
    dom::array bbox;
    // The size is asked only after get() has filled bbox, and exactly four entries keep the writes
    // to v[e] below inside the array.
    if (value.get_array().get(bbox) || bbox.size() != 4) {
      throw ValueError(where + json_path(list_name, k, "bbox") +
                       ": expected [x, y, w, h], found " +
                       simdjson::minify(value));
    }
    double v[4];
    std::size_t e = 0;
    for (dom::element n : bbox) {
      if (!number_of(n, &v[e])) {
        throw ValueError(where + json_path(list_name, k, "bbox") + "[" +
                         std::to_string(e) +
                         "]: not a number: " + simdjson::minify(n));
      }
      ++e;
    }
    if (v[2] < 0 || v[3] < 0) {
      throw ValueError(
          where + json_path(list_name, k, "bbox") +
          ": a box with a negative size: " + simdjson::minify(value));
    }
    // Corners from a corner and a size: [10, 20, 30, 40] becomes 10, 20, 40, 60. A width or height
    // of 0 passes the test above and gives a line or a point.
    d.box = Rect{v[0], v[1], v[0] + v[2], v[1] + v[3]};
    // A missing score leaves d.score as Detection sets it; a score that is present, null included,
    // has to be a finite number.
    if (!record["score"].get(value) && !number_of(value, &d.score)) {
      throw ValueError(where + json_path(list_name, k, "score") +
                       ": not a number: " + simdjson::minify(value));
    }
    set_.detections.push_back(d);
    ++k;
  }
}

}  // namespace morvell::merge

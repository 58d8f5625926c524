/*
 * Turns a COCO JSON file into a CocoDataset in one pass, then serves a single image's objects as a
 * BoxSet when its sample is asked for. Categories and images are read before annotations, because
 * each annotation is looked up against both. An error that no image can carry leaves read_coco()
 * at once. A ValueError met after an annotation's image is known is stored on that image, and
 * coco_sample_boxes() throws it later.
 */
#include <simdjson.h>
#include <sys/stat.h>

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "annotation/coco.h"
#include "annotation/json_error.h"
#include "annotation/json_field.h"
#include "host/errors.h"
#include "host/paths.h"

namespace morvell {

namespace {

using simdjson::dom::element;

// A file_name must stay inside the dataset, as names-file entries must, and
// on one line.
void check_file_name(const Field& f, std::string_view name_view) {
  const std::string name(name_view);
  if (name.empty()) f.fail("is empty");
  if (name.find('\0') != std::string::npos) f.fail("holds a NUL byte");
  if (name.find_first_of("\r\n") != std::string::npos) {
    f.fail(python_repr(name) +
           " holds a line end, which a sample name cannot hold (the list "
           "and the manifest give one name a line)");
  }
  // front() needs a non-empty name, which the first check has ensured.
  if (name.front() == '/') {
    f.fail(python_repr(name) + " is an absolute path outside the dataset");
  }
  // Compares whole components, so "a/../b" fails at its second one while "a..b" passes.
  std::size_t start = 0;
  // With <= a name ending in "/" still gets its empty last component looked at; the loop ends
  // because start becomes size() + 1 after the final component.
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) {
      f.fail(python_repr(name) +
             " has a '..' component and leaves the dataset");
    }
    start = end + 1;
  }
}

}  // namespace

std::shared_ptr<const CocoDataset> read_coco(const std::string& path,
                                             bool skip_crowd) {
  auto dataset = std::make_shared<CocoDataset>();
  dataset->source = path;
  // Read with room for simdjson's padding, so that the text is not copied.
  std::string text;
  // The size only serves to reserve memory. When stat fails or the path is no regular file,
  // nothing is reserved and the parse below takes its copying branch if the capacity falls short.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    text.reserve(static_cast<std::size_t>(st.st_size) + 1 +
                 simdjson::SIMDJSON_PADDING);
  }
  read_file_into(path, &text);
  // Every element and Field below points into this parser's document, so it must outlive them all
  // and parse nothing else. What the dataset keeps is copied into its own strings and numbers.
  simdjson::dom::parser parser;
  element root;
  // simdjson may read up to SIMDJSON_PADDING bytes past the text. The false tells it not to
  // reallocate, which is only allowed when the string's capacity covers that padding; otherwise
  // padded_string makes a padded copy.
  const auto parsed =
      text.capacity() >= text.size() + simdjson::SIMDJSON_PADDING
          ? parser.parse(text.data(), text.size(), false)
          : parser.parse(simdjson::padded_string(text));
  if (const auto error = parsed.get(root)) {
    throw_invalid_json(text, path, simdjson::error_message(error),
                       OtherCause::kLeftOut);
  }
  const Field top(path, root);

  // Categories in id order.
  std::map<std::int64_t, std::string> categories;
  std::map<std::int64_t, std::size_t> places;  // in "categories"
  if (top.has("categories")) {
    const Field list = top.at("categories");
    for_each_item(list, [&](const Field& c) {
      const Field id = c.at("id");
      const std::int64_t v = id.integer();
      if (!categories.emplace(v, std::string(c.at("name").text())).second) {
        id.fail("duplicate id " + std::to_string(v));
      }
      // The size is taken before the insertion, and ids are unique by now, so it equals the item's
      // index in the list.
      places.emplace(v, places.size());
    });
  }
  std::vector<std::string> names;
  for (const auto& [id, name] : categories) names.push_back(name);
  // Both maps iterate by id, which keeps names and places parallel. Categories listed with ids 7,
  // 3 give the class order 3, 7 and category_places {1, 0}.
  for (const auto& [id, place] : places) {
    dataset->category_places.push_back(place);
  }
  dataset->classes = ClassList(std::move(names), path);

  // Holds indices rather than pointers, since dataset->images moves its elements as it grows.
  std::unordered_map<std::int64_t, std::size_t> image_of;
  const Field images = top.at("images");
  for_each_item(images, [&](const Field& im) {
    const Field id = im.at("id");
    const std::int64_t v = id.integer();
    const Field file = im.at("file_name");
    CocoDataset::Image image;
    image.file_name = std::string(file.text());
    check_file_name(file, image.file_name);
    // The extension is dropped, so "a.jpg" and "a.png" are the same sample "a" and the second is
    // refused.
    const std::string sample = path_splitext(image.file_name).first;
    // images.size() is the index this image is about to get, so both maps must be filled before
    // the push_back below.
    if (!image_of.emplace(v, dataset->images.size()).second) {
      id.fail("duplicate id " + std::to_string(v));
    }
    if (!dataset->by_sample.emplace(sample, dataset->images.size()).second) {
      file.fail("a second image of sample " + python_repr(sample));
    }
    dataset->images.push_back(std::move(image));
  });

  std::unordered_set<std::int64_t> annotation_ids;
  if (top.has("annotations")) {
    const Field list = top.at("annotations");
    std::size_t position = 0, next_position = 0;
    for_each_item(list, [&](const Field& a) {
      // Counted before anything can return or throw, so that skipped and failing annotations also
      // take up a place and later labels still match the file.
      position = next_position++;
      // One walk over the fields: a file holds millions of these.
      simdjson::dom::object obj;
      if (a.value().get_object().get(obj)) a.fail("is not an object");
      element id_v, image_v, category_v, bbox_v, crowd_v, segmentation_v;
      bool has_id = false, has_image = false, has_category = false,
           has_bbox = false, has_crowd = false, has_segmentation = false;
      // Unknown keys are passed over, and of a repeated key the last value counts.
      for (const auto field : obj) {
        const std::string_view key = field.key;
        if (key == "id") {
          id_v = field.value, has_id = true;
        } else if (key == "image_id") {
          image_v = field.value, has_image = true;
        } else if (key == "category_id") {
          category_v = field.value, has_category = true;
        } else if (key == "bbox") {
          bbox_v = field.value, has_bbox = true;
        } else if (key == "iscrowd") {
          crowd_v = field.value, has_crowd = true;
        } else if (key == "segmentation") {
          segmentation_v = field.value, has_segmentation = true;
        }
      }
      if (!has_id) a.at("id");  // fails with the path
      const Field id(&a, "id", 0, id_v);
      const std::int64_t v = id.integer();
      // The id and image_id checks stand outside the try: without a known image there is nowhere
      // to store the error, so they end the whole read.
      if (!annotation_ids.insert(v).second) {
        id.fail("duplicate id " + std::to_string(v));
      }
      if (!has_image) a.at("image_id");
      const Field image_field(&a, "image_id", 0, image_v);
      const std::int64_t image_id = image_field.integer();
      const auto im = image_of.find(image_id);
      if (im == image_of.end()) {
        image_field.fail("no image has id " + std::to_string(image_id));
      }
      CocoDataset::Image& image = dataset->images[im->second];
      try {
        const bool crowd =
            has_crowd && Field(&a, "iscrowd", 0, crowd_v).integer() != 0;
        // COCO gives polygons as an array and a run-length mask as an object, so the JSON type
        // alone tells them apart.
        const bool rle = has_segmentation && segmentation_v.is_object();
        std::vector<Polygon> polygons;
        // Runs ahead of the crowd test, so a malformed polygon fails the image even where
        // skip_crowd would drop the annotation.
        if (has_segmentation && !rle) {
          const Field seg(&a, "segmentation", 0, segmentation_v);
          for_each_item(seg, [&](const Field& p) {
            Polygon polygon;
            for_each_item(p, [&](const Field& x) {
              polygon.push_back(x.number());
              if (!std::isfinite(polygon.back())) x.fail("is not finite");
            });
            // Three points are the least: 6 numbers pass, while 4 or 7 fail.
            if (polygon.size() < 6 || polygon.size() % 2 != 0) {
              p.fail("is not a polygon [x1, y1, x2, y2, x3, y3, ...]");
            }
            polygons.push_back(std::move(polygon));
          });
        }
        if (crowd || rle) {
          // Leaves the lambda for this annotation only. The image gets neither object nor error,
          // the category and bbox go unchecked, and the id stays taken.
          if (skip_crowd) return;
          a.fail(std::string(crowd ? "iscrowd 1" : "an RLE mask") +
                 " cannot be tiled (--skip-crowd drops it)");
        }
        if (!has_category) a.at("category_id");
        const Field category_field(&a, "category_id", 0, category_v);
        const std::int64_t category = category_field.integer();
        const auto c = categories.find(category);
        if (c == categories.end()) {
          category_field.fail("no category has id " + std::to_string(category));
        }
        if (!has_bbox) a.at("bbox");
        const Field bbox(&a, "bbox", 0, bbox_v);
        // Only the first four values are stored but all are counted, so a list of five cannot
        // overrun v4 and still fails the n != 4 test.
        double v4[4];
        std::size_t n = 0;
        for_each_item(bbox, [&](const Field& x) {
          if (n < 4) v4[n] = x.number();
          if (n < 4 && !std::isfinite(v4[n])) x.fail("is not finite");
          ++n;
        });
        if (n != 4) bbox.fail("is not [x, y, w, h]");
        // A width or height of zero is let through here.
        if (v4[2] < 0 || v4[3] < 0) {
          bbox.fail("has a negative size: " +
                    simdjson::to_string(bbox.value()));
        }
        BoxSet::Object o;
        // Turns position and size into corners: [1, 2, 3, 6] becomes 1, 2, 4, 8. Finite inputs can
        // still add up to infinity, hence the check that follows.
        o.box = Box{v4[0], v4[1], v4[0] + v4[2], v4[1] + v4[3]};
        if (!std::isfinite(o.box.xmax) || !std::isfinite(o.box.ymax)) {
          bbox.fail("has an edge beyond the largest number: " +
                    simdjson::to_string(bbox.value()));
        }
        o.class_name = c->second;
        o.polygons = std::move(polygons);
        // Both vectors grow together, and only after every check has passed, so index k means the
        // same annotation in each.
        image.objects.push_back(std::move(o));
        image.positions.push_back(position);
      } catch (const ValueError&) {
        // Later errors of the image are dropped. Its good objects are still collected, but
        // coco_sample_boxes() throws before using them.
        if (!image.error) image.error = std::current_exception();
      }
    });
  }
  return dataset;
}

// Works on a copy of the image's objects and leaves the dataset as it was, so the same sample can
// be asked for again, and a bad one throws its stored error each time.
BoxSet coco_sample_boxes(const CocoDataset& dataset, const std::string& name) {
  const auto it = dataset.by_sample.find(name);
  if (it == dataset.by_sample.end()) {
    throw ValueError(dataset.source + ": no image of sample " +
                     python_repr(name));
  }
  const CocoDataset::Image& image = dataset.images[it->second];
  if (image.error) std::rethrow_exception(image.error);
  // Labels are made here, per sample in the pass, not for every
  // annotation of a file at set-up.
  std::vector<BoxSet::Object> objects = image.objects;
  // The label uses the place in the file, not k: an image owning annotations 0 and 2 gets
  // "$.annotations[0]" and "$.annotations[2]".
  for (std::size_t k = 0; k < objects.size(); ++k) {
    objects[k].label =
        "$.annotations[" + std::to_string(image.positions[k]) + "]";
  }
  return BoxSet(dataset.source, std::move(objects));
}

}  // namespace morvell

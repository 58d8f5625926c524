/*
 * Turns annotations into samples and samples into tile labels, with one switch over the format on
 * each side. read_sample() hands the file to the format's parser and wraps the resulting boxes;
 * tile_annotation() takes the clip outcomes of those boxes and writes the text. Outcomes are
 * matched to objects by position alone, so the results passed in must come from clipping this
 * sample's own boxes, in their order. Writers that need class ids go through kept_objects(), which
 * is where an unknown class name is refused.
 */
#include "annotation/sample.h"

#include <cerrno>
#include <pugixml.hpp>
#include <sstream>

#include "annotation/coco.h"
#include "annotation/geojson.h"
#include "annotation/oriented.h"
#include "annotation/yolo.h"
#include "host/errors.h"
#include "host/paths.h"

namespace morvell {

namespace {

// A VOC document of the kept boxes, laid out as VOC's own files are.
std::string new_voc_annotation(const BoxSet& boxes,
                               const std::vector<ClipResult>& results,
                               const TileFacts& tile) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("annotation");
  root.append_child("filename").text().set(tile.file_name.c_str());
  pugi::xml_node size = root.append_child("size");
  size.append_child("width").text().set(std::to_string(tile.width).c_str());
  size.append_child("height").text().set(std::to_string(tile.height).c_str());
  size.append_child("depth").text().set("3");
  // Dropped objects are skipped rather than erased beforehand, because `k` has to index both
  // `results` and `boxes`.
  for (std::size_t k = 0; k < results.size(); ++k) {
    const ClipResult& r = results[k];
    if (r.outcome != Outcome::kKept) continue;
    pugi::xml_node object = root.append_child("object");
    object.append_child("name").text().set(boxes.object(k).class_name.c_str());
    // Either source of the flag is enough: the clip outcome, or a positive mark on the object as
    // it was read.
    const bool difficult = r.difficult || boxes.object(k).marked_difficult > 0;
    object.append_child("difficult").text().set(difficult ? "1" : "0");
    pugi::xml_node box = object.append_child("bndbox");
    const std::int64_t edges[4] = {r.xmin, r.ymin, r.xmax, r.ymax};
    const char* tags[4] = {"xmin", "ymin", "xmax", "ymax"};
    for (int e = 0; e < 4; ++e) {
      box.append_child(tags[e]).text().set(std::to_string(edges[e]).c_str());
    }
  }
  std::ostringstream out;
  doc.save(out, "\t", pugi::format_indent | pugi::format_no_declaration,
           pugi::encoding_utf8);
  return out.str();
}

}  // namespace

// The boxes are built from the stored document, not from the moved-from parameter. This relies on
// voc_ being declared before boxes_, since members are initialised in declaration order.
Sample::Sample(Document voc) : voc_(std::move(voc)), boxes_(*voc_) {}

Sample Sample::scaled(double fx, double fy) const {
  std::vector<BoxSet::Object> objects;
  objects.reserve(boxes_.size());
  for (std::size_t k = 0; k < boxes_.size(); ++k) {
    BoxSet::Object o = boxes_.object(k);
    // A malformed object is left unscaled but still pushed, so that positions and labels stay
    // those of the source.
    if (!o.error) {
      o.box = Box{o.box.xmin * fx, o.box.ymin * fy, o.box.xmax * fx,
                  o.box.ymax * fy};
      for (Polygon& p : o.polygons) {
        // Points are x, y pairs; the bound i + 1 keeps an unpaired last value from being read past
        // the end.
        for (std::size_t i = 0; i + 1 < p.size(); i += 2) {
          p[i] *= fx;
          p[i + 1] *= fy;
        }
      }
    }
    objects.push_back(std::move(o));
  }
  Sample out(BoxSet(boxes_.source(), std::move(objects)), dota_header_);
  // The constructor used above leaves voc_ empty, so a VOC sample gets its document here; without
  // it tile_annotation() would build a new document and lose the source's other content.
  if (voc_) out.voc_.emplace(voc_->copy());
  return out;
}

std::vector<KeptObject> Sample::kept_objects(
    const std::vector<ClipResult>& results, const ClassList& classes) const {
  std::vector<KeptObject> kept;
  for (std::size_t k = 0; k < results.size(); ++k) {
    if (results[k].outcome != Outcome::kKept) continue;
    const BoxSet::Object& o = boxes_.object(k);
    const std::optional<std::int64_t> id = classes.id_of(o.class_name);
    // The lookup comes after the outcome test, so an unknown class on an object that was dropped
    // raises nothing.
    if (!id) {
      throw ValueError(boxes_.source() + ": " + o.label + ": class " +
                       python_repr(o.class_name) +
                       " is not among the classes (" + classes.origin() + ")");
    }
    const ClipResult& r = results[k];
    kept.push_back(KeptObject{*id, r.xmin, r.ymin, r.xmax, r.ymax, r.polygons,
                              r.difficult});
  }
  return kept;
}

std::string Sample::tile_annotation(Format to,
                                    const std::vector<ClipResult>& results,
                                    const TileFacts& tile,
                                    const ClassList& classes) const {
  switch (to) {
    case Format::kVoc: {
      if (!voc_) return new_voc_annotation(boxes_, results, tile);
      // The clipping is done on a copy, so one sample can serve many tiles.
      Document clipped = voc_->copy();
      boxes_.apply(clipped, results);
      set_tile_fields(clipped, tile.width, tile.height, tile.file_name);
      return clipped.serialize();
    }
    case Format::kYolo: {
      std::string text;
      for (const KeptObject& o : kept_objects(results, classes)) {
        // The class was already looked up in kept_objects(), so a difficult object of an unknown
        // class still throws although it gets no line.
        if (o.difficult) continue;
        // An object with polygons is written as one line per polygon and its box is not written;
        // one cut into two pieces gives two lines of the same class.
        if (!o.polygons.empty()) {
          for (const Polygon& p : o.polygons) {
            text += yolo_polygon_line(o.class_id, p, tile.width, tile.height);
          }
          continue;
        }
        // yolo_label_line() reads just the four edges, so the other fields keep their defaults.
        ClipResult r;
        r.xmin = o.xmin;
        r.ymin = o.ymin;
        r.xmax = o.xmax;
        r.ymax = o.ymax;
        text += yolo_label_line(o.class_id, r, tile.width, tile.height);
      }
      return text;
    }
    case Format::kDota:
      return dota_tile_label(dota_header_, boxes_, results);
    case Format::kYoloObb: {
      std::string text;
      const std::vector<KeptObject> kept = kept_objects(results, classes);
      // `kept` has one entry per kept outcome in the same order, so `next` moves on only for
      // those: with outcomes kept, dropped, kept, the third outcome takes kept[1].
      std::size_t next = 0;
      for (const ClipResult& r : results) {
        if (r.outcome != Outcome::kKept) continue;
        text += yolo_obb_line(kept[next++].class_id, kept_corners(r),
                              tile.width, tile.height);
      }
      return text;
    }
    case Format::kCoco:
      break;  // one file for the dataset: CocoWriter
    case Format::kGeojson:
      break;  // labels read, never written
  }
  throw RuntimeError(std::string("no tile annotation in ") + format_name(to));
}

Sample read_sample(Format from, const std::string& name,
                   const std::string& path, std::int64_t width,
                   std::int64_t height, const ClassList& classes,
                   const CocoDataset* coco, bool classes_given,
                   const MapLabels& map) {
  // Gives empty text for a missing file, and lets other read errors through. VOC does not use it,
  // so a missing VOC document is not turned into an empty sample.
  const auto label_text = [&] {
    std::string text;
    try {
      text = read_file(path);
    } catch (const OSError& e) {
      if (e.error_number() != ENOENT) throw;  // missing: no object
    }
    return text;
  };
  switch (from) {
    case Format::kVoc:
      return Sample(Document::parse_file(path));
    case Format::kYolo:
      return Sample(
          read_yolo_labels(label_text(), path, width, height, classes));
    case Format::kYoloObb:
      return Sample(
          read_yolo_obb_labels(label_text(), path, width, height, classes));
    case Format::kDota: {
      // A null class list tells the DOTA reader that no list was given to hold the names against.
      DotaLabels labels = read_dota_labels(label_text(), path, width, height,
                                           classes_given ? &classes : nullptr);
      return Sample(std::move(labels.boxes), std::move(labels.header));
    }
    case Format::kCoco:
      if (coco != nullptr) return Sample(coco_sample_boxes(*coco, name));
      break;
    case Format::kGeojson:
      // Tested before the file is touched, so a raster without a place on the map fails even when
      // it has no labels.
      if (map.frame == nullptr) {
        throw ValueError(path + ": the raster of sample " + python_repr(name) +
                         " has no place on the map (a geotransform and a "
                         "CRS), which labels in map coordinates need");
      }
      {
        const std::string text = label_text();
        // Empty text can mean a missing file or an empty one. Only the missing one is a sample
        // without objects; an empty file goes on to the parser.
        if (text.empty() && !path_exists(path)) return Sample(BoxSet(path, {}));
        return Sample(read_geojson_labels(text, path, map.class_property,
                                          *map.frame, width, height));
      }
  }
  throw RuntimeError(std::string("no reader for ") + format_name(from));
}

}  // namespace morvell

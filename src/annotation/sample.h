// The sample model behind every annotation format: a sample is the objects
// of one picture, each a box in the picture's pixels with its class name,
// plus what its format needs to write it back (a VOC sample keeps its
// document, so VOC to VOC writes every byte as the clipper always has).
//
// read_sample() is the reader of each input format and
// Sample::tile_annotation() the writer of each output format; the driver
// clips a sample's boxes for a tile (BoxSet::clip) and hands the outcomes
// to the writer, and knows nothing else of any format.
//
// Class names meet ids through a ClassList (annotation/class_list.h).
//
// Failures: OSError for a file that cannot be read, XmlParseError for a VOC
// document that is not well-formed, ValueError naming the file, the line
// or object and the value for any other bad input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "annotation/class_list.h"
#include "annotation/clip.h"
#include "annotation/document.h"
#include "annotation/format.h"

namespace morvell {

// What a tile writer needs to know of the tile.
struct TileFacts {
  std::int64_t width = 0, height = 0;  // the tile picture's size
  std::string file_name;               // its picture's file name
};

// A kept object of a tile: its class id and its edges in tile pixels.
struct KeptObject {
  std::int64_t class_id = 0;
  std::int64_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  std::vector<Polygon> polygons;  // segmentation, in tile pixels
  bool difficult = false;         // kept only as difficult (--cut-boxes)
};

class Sample {
 public:
  // A sample of another format than VOC; a DOTA sample keeps its header
  // lines for its tiles.
  explicit Sample(BoxSet boxes, std::string dota_header = "")
      : boxes_(std::move(boxes)), dota_header_(std::move(dota_header)) {}
  // A VOC sample, its document kept to be written back.
  explicit Sample(Document voc);

  const BoxSet& boxes() const { return boxes_; }

  // The sample of the picture resized by fx across and fy down: every box
  // and polygon point scaled so, malformed objects as they are; a VOC
  // sample keeps a copy of its document, whose kept objects are rewritten
  // from the clipped boxes as any tile's are.
  Sample scaled(double fx, double fy) const;

  // The tile's annotation file in format `to`, given the outcomes of
  // boxes().clip() on it: VOC from VOC, the source document clipped; VOC
  // from other formats, a new document of the kept boxes; YOLO, a line per
  // kept box, normalised by the tile's size, but for the boxes kept only as
  // difficult, which YOLO, having no flag to ignore a box, leaves out; DOTA
  // and YOLO-OBB, a line of four corners per kept object
  // (annotation/oriented.h). Throws ValueError for a kept object whose class
  // is not in `classes` (only YOLO, YOLO-OBB and COCO need ids).
  std::string tile_annotation(Format to, const std::vector<ClipResult>& results,
                              const TileFacts& tile,
                              const ClassList& classes) const;

  // Every kept object with its class id, in order (COCO's annotations of
  // the tile). Throws as above.
  std::vector<KeptObject> kept_objects(const std::vector<ClipResult>& results,
                                       const ClassList& classes) const;

 private:
  std::optional<Document> voc_;
  BoxSet boxes_;
  std::string dota_header_;
};

struct CocoDataset;
struct MapFrame;

// What labels in map coordinates (GeoJSON) need of their sample: the
// raster's place on the map (null where it has none) and the property
// that names each object's class.
struct MapLabels {
  const MapFrame* frame = nullptr;
  std::string class_property = "class";
};

// Reads the annotation of sample `name` in format `from`: a VOC document at
// `path`, YOLO, YOLO-OBB or DOTA labels at `path` (a missing file is a
// picture without objects) for a picture of `width` x `height`, or the
// image of `coco` (read at set-up from `path`), or GeoJSON labels at `path`
// (annotation/geojson.h; a missing file is a raster without objects, a
// raster without a place on the map a ValueError either way) with `map`. DOTA's
// class names must be among `classes` when `classes_given` (--classes).
Sample read_sample(Format from, const std::string& name,
                   const std::string& path, std::int64_t width,
                   std::int64_t height, const ClassList& classes,
                   const CocoDataset* coco, bool classes_given = false,
                   const MapLabels& map = MapLabels());

}  // namespace morvell

// The COCO format: one JSON file for a whole dataset, with its "images",
// "annotations" (bbox [x, y, w, h] in the picture's pixels) and
// "categories".
//
// CocoWriter writes what COCO's tools index: "info" (the writer's version
// and the recipe that cut the tiles), "licenses" (none), and on every
// annotation "segmentation" (its polygons, [] for a box) and "iscrowd". A
// box kept only as difficult is a crowd region (iscrowd 1, which COCO
// evaluation ignores), its box as its segmentation unless it has polygons.
//
// It streams a dataset as its tiles are committed: each image and
// its annotations go to temporary files beside the target at once, so
// memory holds no JSON of earlier tiles; finish() writes the target whole
// from them through a temporary file and a rename, so that a reader never
// sees half a file. Those files are AtomicWrites temporaries, which the
// next run's sweep removes where a killed run left them. Image and annotation
// ids are dense from 1 in the order of add(); category ids are class ids + 1,
// in the class list's order. Failures are OSError naming the target.
//
// read_coco() reads a dataset with simdjson (real files run to hundreds of
// MB) at set-up. What makes the whole file unusable is refused there:
// JSON that does not parse (its byte offset named), a field of the wrong
// type, a duplicate id, an annotation of an unknown image, a file_name
// that is absolute or has a ".." component. What is wrong with one
// annotation (an unknown category, a box of negative size or with an edge
// past the largest double, a crowd or RLE
// annotation without skip_crowd) is the failure of its image's sample, met
// when the pass reaches it. Messages give the file and the JSON path.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "annotation/sample.h"
#include "host/paths.h"

namespace morvell {

// A JSON string literal of `text`, quotes included. Bytes that are not
// UTF-8 are written as the code points of the same value (U+0080..U+00FF).
std::string json_string(std::string_view text);

// One tile as an image record.
struct CocoImage {
  std::string file_name;  // the tile's picture, relative to images/
  std::int64_t width = 0, height = 0;
  std::string source;         // the sample it was cut from
  std::int64_t x = 0, y = 0;  // its offset in the source picture
};

// What "info" says of the dataset: the version of the program that wrote
// it, the lines that describe its recipe ("--option value") and the grid's
// splits (0: none, written null).
struct CocoInfo {
  std::string version;
  std::vector<std::string> recipe;
  std::int64_t splits = 0;
};

// A COCO dataset as the pass reads it: one sample per image.
struct CocoDataset {
  struct Image {
    std::string file_name;
    std::vector<BoxSet::Object> objects;  // labels not yet made
    std::vector<std::size_t> positions;   // their places in "annotations"
    std::exception_ptr error;  // the first bad annotation of the image
  };
  std::vector<Image> images;                     // in file order
  std::map<std::string, std::size_t> by_sample;  // sample name -> image
  ClassList classes;                             // the categories in id order
  std::vector<std::size_t> category_places;      // theirs in "categories"
  std::string source;                            // the file, for messages
};

// Reads the dataset at `path`. Category names are the objects' classes.
// Throws OSError or ValueError.
std::shared_ptr<const CocoDataset> read_coco(const std::string& path,
                                             bool skip_crowd);

// The objects of the image of sample `name`, as a BoxSet; throws its
// error, or ValueError when no image is that sample.
BoxSet coco_sample_boxes(const CocoDataset& dataset, const std::string& name);

class CocoWriter {
 public:
  // Opens the temporary files beside `target`.
  CocoWriter(std::string target, ClassList classes, CocoInfo info);
  ~CocoWriter();  // removes the temporary files that are left
  CocoWriter(const CocoWriter&) = delete;
  CocoWriter& operator=(const CocoWriter&) = delete;

  // Adds an image and its objects. When that fails (OSError), nothing of
  // them is left in what finish() writes.
  void add(const CocoImage& image, const std::vector<KeptObject>& objects);

  // Takes back the image last added and its objects, as if never added.
  // Throws OSError when the parts cannot be cut back; finish() then throws
  // too, so no dataset file is written rather than a wrong one.
  void withdraw_last();

  // Writes the target whole from what was added.
  void finish();

 private:
  void add_records(const CocoImage& image,
                   const std::vector<KeptObject>& objects);
  void close_parts();

  std::string target_;
  ClassList classes_;
  CocoInfo info_;
  AtomicWrites writes_;  // the part files are its temporaries
  std::string images_path_, annotations_path_;
  std::FILE* images_ = nullptr;
  std::FILE* annotations_ = nullptr;
  std::int64_t image_id_ = 0, annotation_id_ = 0;
  // The parts' lengths so far, and where the last image added began.
  struct Marks {
    long images = 0, annotations = 0;
    std::int64_t image_id = 0, annotation_id = 0;
  };
  Marks now_, last_;
  bool broken_ = false;  // a part could not be cut back
};

}  // namespace morvell

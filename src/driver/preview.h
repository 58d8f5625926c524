// Preview pictures: what the pass decided for a sample, drawn over its
// picture, so a recipe can be judged before a dataset is trained on.
//
// The pass records, for the samples it previews, every tile it visited
// (written or skipped) and the boxes it kept there, from the same
// ClipResults it applied to the tiles' annotations (SampleDecisions). Only
// the kept boxes are drawn from, so only they are held: the memory is that
// of the tiles and the boxes that meet them, not of every box on every
// tile.
// draw_preview() draws them with OpenCV over the picture scaled down:
// tile outlines with their indices, written tiles set apart from skipped
// ones, and each source box in the colour of its outcome, with a legend in
// a band below the picture. PreviewSet writes the pictures as DIR/NAME.png
// ('%' and '/' of a name written as %25 and %2F, so every picture lies in
// DIR; a name too long for one file name shortened with a hash) and
// DIR/index.html (index.K.html for shard K), a page of them that needs
// no server or script. File failures are OSError naming the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "annotation/clip.h"
#include "driver/run_summary.h"
#include "tiling/grid.h"

namespace morvell {

struct SampleDecisions {
  // A box a tile keeps: its index in `boxes`, its kept edges in tile
  // pixels, and whether it is kept only as difficult.
  struct Kept {
    std::size_t box = 0;
    std::int64_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    bool difficult = false;
  };
  struct Tile {
    std::int64_t idx = 0;
    TilePosition position;
    bool written = false;
    TilePosition inside;     // the part inside the picture, which boxes meet
    std::vector<Kept> kept;  // in document order
  };
  std::int64_t width = 0, height = 0;  // the picture's
  std::vector<Box> boxes;              // the source boxes, in document order
  std::vector<Tile> tiles;             // in the order visited
};

// A visited tile as the preview keeps it, from the outcome of every box on
// it (`results`, one per box in document order).
SampleDecisions::Tile decided_tile(std::int64_t idx,
                                   const TilePosition& position, bool written,
                                   const TilePosition& inside,
                                   const std::vector<ClipResult>& results);

// A box's outcome over all the tiles of its sample, the best it had: kept
// whole in some tile, else kept cut, else kept as difficult, else dropped.
enum class BoxFate { kKeptWhole, kKeptCut, kDifficult, kDropped };

std::vector<BoxFate> box_fates(const SampleDecisions& d);

// The colour (BGR) each fate is drawn in.
cv::Scalar fate_colour(BoxFate fate);


// The preview of one sample: `picture` (8-bit BGR, the sample's, or a
// reduced decode of it; empty: none could be had, drawn on grey) scaled to
// at most max_width pixels wide, with the legend band below it.
cv::Mat draw_preview(const cv::Mat& picture, const SampleDecisions& d,
                     std::int64_t max_width);

// The preview as PNG bytes.
std::string encode_png(const cv::Mat& preview);

// The longest preview file name: NAME_MAX of Linux's file systems.
constexpr std::size_t kMaxPreviewFileName = 255;

// DIR/NAME.png's file name for a sample name. A name that would be longer
// than kMaxPreviewFileName keeps its first bytes and ends in "%-", 16 hex
// digits of a hash of the whole name and ".png"; an escaped name holds no
// "%-", so a shortened name is never a name left whole.
std::string preview_file_name(const std::string& sample);

class PreviewSet {
 public:
  // Creates `dir` (and its parents) where it is missing. The page is
  // DIR/index_file (a shard's names its shard). Throws OSError.
  explicit PreviewSet(std::string dir, std::string index_file = "index.html");

  // Writes the sample's picture and remembers its counts for the page.
  void add(const std::string& sample, const std::string& png,
           const RunCounts& counts);

  // Writes the page with every picture added so far.
  void write_index() const;

 private:
  struct Entry {
    std::string sample, file;
    RunCounts counts;
  };
  std::string dir_, index_file_;
  std::vector<Entry> entries_;
};

}  // namespace morvell

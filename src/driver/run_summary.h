// What a run did, counted by the pass as it commits each tile and sample,
// and the summary the program prints of it on standard error.
//
// Box counts are per box and tile, over every tile visited: a box kept in
// two tiles counts twice, as it is written twice. "kept" counts the boxes
// written, of which "cut" were cut by the tile's edge and "difficult" were
// kept only as difficult; "dropped" counts the boxes that met a tile and
// were not kept there, whether or not the tile was written. "left out"
// counts the difficult ones whose output format cannot mark them, which
// its labels leave out. Workers count
// each sample and the committer adds them in list order, so the sums are
// the same for any number of threads and describe exactly the files left.
#pragma once

#include <cstdint>
#include <string>

namespace morvell {

struct BoxCounts {
  std::int64_t kept = 0, cut = 0, difficult = 0, dropped = 0;
  std::int64_t left_out = 0;  // of the difficult ones
  BoxCounts& operator+=(const BoxCounts& o);
};

// How a sample's picture was decoded.
enum class PicturePath {
  kStreamed,      // cut by the fast decoder while it decoded
  kWholePicture,  // decoded whole by the fast decoder
  kLossless,      // every tile cut from the JPEG's coefficients or copied
                  // from its coded data (--lossless)
  kFallback,      // read by OpenCV: the fast decoder does not apply or failed
  kRaster,        // a TIFF read a window at a time through GDAL
};

struct RunCounts {
  std::int64_t samples = 0;      // samples done
  std::int64_t tiles = 0;        // tiles written
  std::int64_t empty_tiles = 0;  // of which kept by --keep-empty
  BoxCounts boxes;
  std::int64_t streamed = 0, whole_picture = 0, lossless = 0, fallback = 0;
  std::int64_t raster = 0;  // TIFFs: shown only where there are some
  // With --lossless: the tiles written that are the whole picture copied
  // from its coded data, those cut from the JPEG's coefficients, and those
  // re-encoded (off the iMCU grid, rotated, not a JPEG, damaged).
  std::int64_t copied_tiles = 0, lossless_tiles = 0, reencoded_tiles = 0;

  void add_picture(PicturePath path);
};

// The summary's lines, each ending in "\n":
//   morvell: 3 samples, 12 tiles written (2 empty)
//   morvell: boxes: 40 kept (9 cut, 1 difficult), 5 dropped
//   morvell: difficult: 1 box left out of the labels, which cannot mark them
//   morvell: pictures: 2 streamed, 1 whole-picture, 0 lossless, 0 fallback
//     (followed by ", 3 raster" where the run read TIFF pictures)
//   morvell: --lossless: 2 whole pictures copied, 7 tiles cut from the JPEG
//            coefficients, 5 re-encoded (on one line)
//   morvell: 1.25 s, 2.4 pictures/s
// The difficult line only when boxes were left out; the --lossless line
// only when `lossless` (the run cut tiles losslessly).
std::string format_summary(const RunCounts& counts, double elapsed_seconds,
                           bool lossless = false);

}  // namespace morvell

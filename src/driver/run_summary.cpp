/*
 * Totals what a run did and renders it as the summary's text. Box counts are summed field by field
 * and each picture raises the counter of its decode path; the formatter then only reads the
 * finished totals, puts in the optional lines where they apply, and returns the text for the
 * caller to print.
 */
#include "driver/run_summary.h"

#include <cstdio>

namespace morvell {

// A count added to the struct must be added here too, or sums would silently miss it.
BoxCounts& BoxCounts::operator+=(const BoxCounts& o) {
  kept += o.kept;
  cut += o.cut;
  difficult += o.difficult;
  dropped += o.dropped;
  left_out += o.left_out;
  return *this;
}

// Raises the path's counter alone; `samples` is separate and stays as it is.
void RunCounts::add_picture(PicturePath path) {
  switch (path) {
    case PicturePath::kStreamed:
      ++streamed;
      break;
    case PicturePath::kWholePicture:
      ++whole_picture;
      break;
    case PicturePath::kLossless:
      ++lossless;
      break;
    case PicturePath::kFallback:
      ++fallback;
      break;
    case PicturePath::kRaster:
      ++raster;
      break;
  }
}

std::string format_summary(const RunCounts& c, double elapsed_seconds,
                           bool lossless) {
  const auto n = [](std::int64_t v) { return std::to_string(v); };
  // Only exactly 1 takes the singular, so zero reads "0 tiles".
  const auto plural = [&](std::int64_t v, const char* one, const char* many) {
    return n(v) + " " + (v == 1 ? one : many);
  };
  std::string s;
  s += "morvell: " + plural(c.samples, "sample", "samples") + ", " +
       plural(c.tiles, "tile", "tiles") + " written (" + n(c.empty_tiles) +
       " empty)\n";
  s += "morvell: boxes: " + n(c.boxes.kept) + " kept (" + n(c.boxes.cut) +
       " cut, " + n(c.boxes.difficult) + " difficult), " + n(c.boxes.dropped) +
       " dropped\n";
  if (c.boxes.left_out > 0) {
    s += "morvell: difficult: " + plural(c.boxes.left_out, "box", "boxes") +
         " left out of the labels, which cannot mark them\n";
  }
  s += "morvell: pictures: " + n(c.streamed) + " streamed, " +
       n(c.whole_picture) + " whole-picture, " + n(c.lossless) + " lossless, " +
       n(c.fallback) + " fallback" +
       (c.raster > 0 ? ", " + n(c.raster) + " raster" : std::string()) + "\n";
  if (lossless) {
    s += "morvell: --lossless: " +
         plural(c.copied_tiles, "whole picture", "whole pictures") +
         " copied, " + n(c.lossless_tiles) +
         " tiles cut from the JPEG coefficients, " + n(c.reencoded_tiles) +
         " re-encoded\n";
  }
  char timing[96];
  // A time of zero gives a rate of 0.0 instead of a division by zero; 3 samples in 1.5 s give 2.0.
  const double rate = elapsed_seconds > 0
                          ? static_cast<double>(c.samples) / elapsed_seconds
                          : 0.0;
  std::snprintf(timing, sizeof timing, "morvell: %.2f s, %.1f pictures/s\n",
                elapsed_seconds, rate);
  s += timing;
  return s;
}

}  // namespace morvell

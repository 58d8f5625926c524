// Pictures the codec's tests share: a textured picture and its encodings
// by OpenCV and TurboJPEG, an EXIF orientation added to a JPEG, the corpus
// every stage is checked on and a corpus of damaged files, and the tile
// sets the pass cuts. Test-only.
#pragma once

#include <cstddef>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "host/position.h"

namespace morvell::codec_test {

// A picture with texture and noise, so every codec stage has work to do.
cv::Mat textured(int width, int height, unsigned seed);

// cv::imencode(ext) of `m` with `params` (a test failure where it fails).
std::string cv_encode(const cv::Mat& m, const std::string& ext,
                      const std::vector<int>& params = {});

// TurboJPEG's encode of `bgr` at quality 90, in `pixel_format` (BGR, or
// CMYK made of the BGR channels and a fourth of 40) with `subsamp` and
// `flags`.
std::string tj_encode(const cv::Mat& bgr, int subsamp, int pixel_format,
                      int flags = 0);

// `jpeg` with an EXIF APP1 segment after SOI holding one IFD entry: the
// given orientation.
std::string with_orientation(const std::string& jpeg, int orientation);

struct Entry {
  std::string what;
  std::string bytes;
  bool fast;  // the fast path must be the one that decodes it
};

// Every kind of file the codec meets, at sizes from 1x1 up: baseline,
// progressive, restart markers, every sampling, grey, CMYK, EXIF
// orientations, PNG bytes, truncated, empty and garbage.
std::vector<Entry> corpus();

// Both empty, or the same size, type and pixels.
bool same_pixels(const cv::Mat& a, const cv::Mat& b);

// Tiles as the pass cuts them (grids of 1 to 3 per side, `set` 0-2) and
// odd ones (`set` 3): overlapping, one pixel, starting on the same row,
// sorted by y1.
std::vector<TilePosition> tile_sets(int w, int h, int set);

// Where each scan of a JPEG starts (its SOS marker), in order.
std::vector<std::size_t> scan_starts(const std::string& jpeg);

struct Damaged {
  std::string what;
  std::string bytes;
  bool streams;  // the fast path must read its header
};

// Pictures cut inside their headers, inside the first scan and inside
// later progressive scans, and some with scan bytes overwritten.
std::vector<Damaged> damaged_corpus();

}  // namespace morvell::codec_test

// The codec tests' shared pictures (test_pictures.h).
#include "codec/test_pictures.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "tiling/grid.h"

namespace morvell::codec_test {

namespace {

// An EXIF APP1 segment holding `tiff`, inserted after SOI.
std::string with_exif(const std::string& jpeg, const std::string& tiff) {
  // The count of 6 is needed because the identifier ends in two zero bytes, where a plain literal
  // would stop.
  const std::string seg = std::string("Exif\0\0", 6) + tiff;
  // A segment's length counts its own two bytes but not the marker, and is stored high byte first.
  // The 26-byte TIFF block of with_orientation() gives a seg of 32 and a length of 34, written 00
  // 22. The field holds at most 65535.
  const std::size_t length = seg.size() + 2;
  std::string app1 = "\xFF\xE1";
  app1 += static_cast<char>(length >> 8);
  app1 += static_cast<char>(length & 0xFF);
  return jpeg.substr(0, 2) + app1 + seg + jpeg.substr(2);
}

}  // namespace

cv::Mat textured(int width, int height, unsigned seed) {
  cv::Mat m(height, width, CV_8UC3);
  // The seed makes the picture repeatable: the same size and seed draw the same noise, in row,
  // column, channel order.
  cv::RNG rng(seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        // The ramp wraps at 256, then noise of standard deviation 12 is added and the sum clamped
        // to 0..255: x 10, y 5, c 2 gives 210 + 15 = 225 before the noise.
        m.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<unsigned char>(
            (x * (c + 1) * 7 + y * 3) % 256 + rng.gaussian(12));
      }
    }
  }
  return m;
}

std::string cv_encode(const cv::Mat& m, const std::string& ext,
                      const std::vector<int>& params) {
  std::vector<unsigned char> out;
  EXPECT_TRUE(cv::imencode(ext, m, out, params));
  return std::string(out.begin(), out.end());
}

std::string tj_encode(const cv::Mat& bgr, int subsamp, int pixel_format,
                      int flags) {
  tjhandle tj = tjInitCompress();
  // This copies only the Mat header, so the pixels are bgr's own unless the CMYK branch gives src
  // a new picture.
  cv::Mat src = bgr;
  if (pixel_format == TJPF_CMYK) {
    src = cv::Mat(bgr.rows, bgr.cols, CV_8UC4);
    for (int y = 0; y < bgr.rows; ++y) {
      for (int x = 0; x < bgr.cols; ++x) {
        const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
        src.at<cv::Vec4b>(y, x) = cv::Vec4b(p[0], p[1], p[2], 40);
      }
    }
  }
  // A null buffer makes TurboJPEG allocate the output, so tjFree() must release it, after bytes
  // has taken its copy.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(
      tjCompress2(tj, src.data, src.cols, static_cast<int>(src.step[0]),
                  src.rows, pixel_format, &out, &size, subsamp, 90, flags),
      0);
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

std::string with_orientation(const std::string& jpeg, int orientation) {
  // II makes the block little-endian, so 0x12, 0x01 is tag 0x0112. Type 3 is SHORT with a count of
  // 1, and the value sits in the low byte of its four-byte field.
  const unsigned char tiff[] = {
      'I',  'I',  42, 0, 8, 0, 0, 0,  // header, IFD0 at 8
      1,    0,                        // one entry
      0x12, 0x01, 3,  0, 1, 0, 0, 0, static_cast<unsigned char>(orientation),
      0,    0,    0,       // orientation
      0,    0,    0,  0};  // no next IFD
  return with_exif(
      jpeg, std::string(reinterpret_cast<const char*>(tiff), sizeof tiff));
}

std::vector<Entry> corpus() {
  std::vector<Entry> c;
  const cv::Size sizes[] = {{640, 480}, {1, 1}, {17, 9}, {33, 65}, {2, 301}};
  unsigned seed = 1;
  for (const cv::Size& s : sizes) {
    const cv::Mat m = textured(s.width, s.height, seed++);
    const std::string tag =
        std::to_string(s.width) + "x" + std::to_string(s.height);
    cv::Mat grey;
    cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
    c.push_back({"baseline 4:2:0 " + tag, cv_encode(m, ".jpg"), true});
    c.push_back({"progressive " + tag,
                 cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}),
                 true});
    c.push_back({"restart markers " + tag,
                 cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 2}),
                 true});
    c.push_back({"quality 60 " + tag,
                 cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 60}), true});
    c.push_back({"grey " + tag, cv_encode(grey, ".jpg"), true});
    c.push_back({"4:4:4 " + tag, tj_encode(m, TJSAMP_444, TJPF_BGR), true});
    c.push_back({"4:2:2 " + tag, tj_encode(m, TJSAMP_422, TJPF_BGR), true});
    c.push_back({"4:4:0 " + tag, tj_encode(m, TJSAMP_440, TJPF_BGR), true});
    c.push_back({"4:1:1 " + tag, tj_encode(m, TJSAMP_411, TJPF_BGR), true});
    c.push_back({"progressive 4:4:4 " + tag,
                 tj_encode(m, TJSAMP_444, TJPF_BGR, TJFLAG_PROGRESSIVE), true});
    c.push_back({"cmyk " + tag, tj_encode(m, TJSAMP_444, TJPF_CMYK), false});
    const std::string base = cv_encode(m, ".jpg");
    c.push_back({"EXIF orientation 1 " + tag, with_orientation(base, 1), true});
    for (int o : {3, 6, 8}) {
      c.push_back({"EXIF orientation " + std::to_string(o) + " " + tag,
                   with_orientation(base, o), false});
    }
    // An IFD offset that wraps a 32-bit sum: OpenCV reads no orientation.
    c.push_back({"EXIF IFD offset past the end " + tag,
                 with_exif(base, std::string("II*\0\xFF\xFF\xFF\xFF", 8)),
                 true});
    c.push_back({"png under .jpg " + tag, cv_encode(m, ".png"), false});
    if (s.area() > 100) {
      // The fast path reads it when the cut falls past the scan's header.
      const std::size_t cut = base.size() * 2 / 3;
      // The 14 spans a three-component scan header: marker 2, length 2, component count 1,
      // components 6, and 3 bytes of spectral and approximation settings.
      c.push_back({"truncated " + tag, base.substr(0, cut),
                   cut > base.find("\xFF\xDA") + 14});
    }
  }
  c.push_back({"zero bytes", "", false});
  c.push_back({"garbage", "not a picture at all", false});
  c.push_back({"SOI only", "\xFF\xD8", false});
  return c;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  // Size and type come first because cv::norm() throws on a mismatch. NORM_INF is the largest
  // difference in any channel, so 0 means equal everywhere.
  return a.size() == b.size() && a.type() == b.type() &&
         cv::norm(a, b, cv::NORM_INF) == 0;
}

std::vector<TilePosition> tile_sets(int w, int h, int set) {
  std::vector<TilePosition> tiles;
  if (set < 3) {
    const Grid g(w, h, set + 1);
    for (std::int64_t r = 0; r < g.side(); ++r) {
      for (std::int64_t c = 0; c < g.side(); ++c) {
        if (g.tiles_have_pixels()) tiles.push_back(g.position(r, c));
      }
    }
  } else {
    // For 97x75 these are (0,0,97,75), (32,25,81,63), (96,25,97,75), (0,74,97,75) and
    // (96,74,97,75); y1 runs 0, 25, 25, 74, 74, an order to keep when adding a tile.
    tiles = {{0, 0, w, h},
             {w / 3, h / 3, w / 3 + (w + 1) / 2, h / 3 + (h + 1) / 2},
             {w - 1, h / 3, w, h},
             {0, h - 1, w, h},
             {w - 1, h - 1, w, h}};
  }
  return tiles;
}

std::vector<std::size_t> scan_starts(const std::string& jpeg) {
  std::vector<std::size_t> starts;
  for (std::size_t k = 0; k + 1 < jpeg.size(); ++k) {
    // The casts matter where char is signed: 0xFF would read as -1 and not match. Coded data does
    // not look like a scan start, since an 0xFF in it is followed by a stuffed zero or a restart
    // marker.
    if (static_cast<unsigned char>(jpeg[k]) == 0xFF &&
        static_cast<unsigned char>(jpeg[k + 1]) == 0xDA) {
      starts.push_back(k);
    }
  }
  return starts;
}

std::vector<Damaged> damaged_corpus() {
  const cv::Mat m = textured(97, 75, 11);
  cv::Mat grey;
  cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"baseline", cv_encode(m, ".jpg")},
      {"progressive", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"grey progressive",
       cv_encode(grey, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"restart markers",
       cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 1})},
      {"progressive 4:4:4",
       tj_encode(m, TJSAMP_444, TJPF_BGR, TJFLAG_PROGRESSIVE)},
  };
  std::vector<Damaged> c;
  for (const auto& [name, jpeg] : sources) {
    // scans[0] is used below without a check, so each source must hold at least one scan.
    const std::vector<std::size_t> scans = scan_starts(jpeg);
    // Inside the headers: OpenCV gives None or a picture, the stream never
    // has to take it.
    for (std::size_t at :
         {std::size_t{3}, std::size_t{30}, scans[0] / 2, scans[0] + 4}) {
      // The cut at scans[0] + 4 keeps the scan's marker and length field and drops the rest of its
      // header.
      c.push_back({name + " cut in the headers at " + std::to_string(at),
                   jpeg.substr(0, at), false});
    }
    for (std::size_t s = 0; s < scans.size(); ++s) {
      // A scan header here takes at most 14 bytes, with three components, so even the earliest cut
      // keeps some coded data.
      const std::size_t begin = scans[s] + 16;
      const std::size_t end = s + 1 < scans.size() ? scans[s + 1] : jpeg.size();
      if (begin >= end) continue;
      for (int part = 0; part < 4; ++part) {
        // Part 0 cuts at begin and the others at the quarters: 100 to 500 gives 100, 200, 300 and
        // 400, never end itself.
        const std::size_t at = begin + (end - begin) * part / 4;
        c.push_back({name + " cut in scan " + std::to_string(s) + " at " +
                         std::to_string(at),
                     jpeg.substr(0, at), true});
      }
    }
    c.push_back({name + " without its end marker",
                 jpeg.substr(0, jpeg.size() - 2), true});
    for (std::size_t at : {scans[0] + 40, (scans[0] + jpeg.size()) / 2}) {
      std::string bad = jpeg;
      // The bound k + 2 < bad.size() spares the last two bytes, the end marker.
      for (std::size_t k = at; k < at + 6 && k + 2 < bad.size(); ++k) {
        // The value follows the position, so the six bytes differ from one another: k = 256 writes
        // 0x5A and 257 writes 0x5B.
        bad[k] = static_cast<char>(0x5A ^ k);
      }
      c.push_back({name + " overwritten at " + std::to_string(at), bad, false});
    }
  }
  return c;
}

}  // namespace morvell::codec_test

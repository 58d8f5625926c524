#include "codec/codec.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <array>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "codec/entropy/entropy_copy.h"
#include "host/paths.h"
#include "test_support/temp_dir.h"
#include "tiling/tiling.h"

namespace morvell {
namespace {

using codec::entropy::EntropyCopy;

// A picture with texture and noise, so every codec stage has work to do.
cv::Mat textured(int width, int height, unsigned seed) {
  cv::Mat m(height, width, CV_8UC3);
  cv::RNG rng(seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        m.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<unsigned char>(
            (x * (c + 1) * 7 + y * 3) % 256 + rng.gaussian(12));
      }
    }
  }
  return m;
}

std::string cv_encode(const cv::Mat& m, const std::string& ext,
                      const std::vector<int>& params = {}) {
  std::vector<unsigned char> out;
  EXPECT_TRUE(cv::imencode(ext, m, out, params));
  return std::string(out.begin(), out.end());
}

std::string tj_encode(const cv::Mat& bgr, int subsamp, int pixel_format,
                      int flags = 0) {
  tjhandle tj = tjInitCompress();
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

// An EXIF APP1 segment holding `tiff`, inserted after SOI.
std::string with_exif(const std::string& jpeg, const std::string& tiff) {
  const std::string seg = std::string("Exif\0\0", 6) + tiff;
  const std::size_t length = seg.size() + 2;
  std::string app1 = "\xFF\xE1";
  app1 += static_cast<char>(length >> 8);
  app1 += static_cast<char>(length & 0xFF);
  return jpeg.substr(0, 2) + app1 + seg + jpeg.substr(2);
}

// The same with one IFD entry: the given orientation.
std::string with_orientation(const std::string& jpeg, int orientation) {
  const unsigned char tiff[] = {
      'I',  'I',  42, 0, 8, 0, 0, 0,  // header, IFD0 at 8
      1,    0,                        // one entry
      0x12, 0x01, 3,  0, 1, 0, 0, 0, static_cast<unsigned char>(orientation),
      0,    0,    0,       // orientation
      0,    0,    0,  0};  // no next IFD
  return with_exif(
      jpeg, std::string(reinterpret_cast<const char*>(tiff), sizeof tiff));
}

struct Entry {
  std::string what;
  std::string bytes;
  bool fast;  // the fast path must be the one that decodes it
};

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
  return a.size() == b.size() && a.type() == b.type() &&
         cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(CodecTest, DecodedPixelsEqualOpenCVsForEveryFile) {
  testing::TempDir tmp;
  for (const Entry& e : corpus()) {
    const std::string path = tmp.write("p.jpg", e.bytes);
    const cv::Mat want = cv::imread(path);
    EXPECT_TRUE(same_pixels(read_picture(path), want)) << e.what;
    EXPECT_TRUE(same_pixels(read_picture(path, CodecPath::kOpenCV), want))
        << e.what;
    const cv::Mat turbo = read_picture(path, CodecPath::kTurboOnly);
    EXPECT_EQ(!turbo.empty(), e.fast) << e.what;
    if (!turbo.empty()) {
      EXPECT_TRUE(same_pixels(turbo, want)) << e.what;
    }
  }
  EXPECT_TRUE(read_picture(tmp / "missing.jpg").empty());
  EXPECT_TRUE(read_picture(tmp.path()).empty());  // a directory
  // An endless file is left to OpenCV, which gives up at once.
  ASSERT_EQ(::symlink("/dev/zero", (tmp / "zero.jpg").c_str()), 0);
  EXPECT_TRUE(read_picture(tmp / "zero.jpg").empty());
  EXPECT_TRUE(read_picture(tmp / "zero.jpg", CodecPath::kOpenCV).empty());
}

TEST(CodecTest, EncodedTilesEqualOpenCVsBytes) {
  for (const Entry& e : corpus()) {
    const cv::Mat picture = decode_picture(e.bytes);
    if (picture.empty()) continue;
    const int w = picture.cols, h = picture.rows;
    const cv::Rect rects[] = {{0, 0, w, h},
                              {w / 3, h / 3, (w + 1) / 2, (h + 1) / 2},
                              {w - 1, h - 1, 1, 1},
                              {0, h / 2, w, h - h / 2}};
    for (const cv::Rect& r : rects) {
      if (r.width <= 0 || r.height <= 0) continue;
      const cv::Mat tile = picture(r);
      std::string fast;
      ASSERT_TRUE(encode_tile(tile, &fast, CodecPath::kTurboOnly)) << e.what;
      EXPECT_EQ(fast, cv_encode(tile, ".jpg")) << e.what << " " << r;
      std::string opencv;
      ASSERT_TRUE(encode_tile(tile, &opencv, CodecPath::kOpenCV));
      EXPECT_EQ(fast, opencv) << e.what;
    }
  }
}

// Tiles as the pass cuts them (grids of 1 to 3 per side) and odd ones:
// overlapping, one pixel, starting on the same row, sorted by y1.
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
    tiles = {{0, 0, w, h},
             {w / 3, h / 3, w / 3 + (w + 1) / 2, h / 3 + (h + 1) / 2},
             {w - 1, h / 3, w, h},
             {0, h - 1, w, h},
             {w - 1, h - 1, w, h}};
  }
  return tiles;
}

TEST(CodecTest, StreamedTilesEqualOpenCVsTilesOfTheWholePicture) {
  testing::TempDir tmp;
  for (const Entry& e : corpus()) {
    const std::string path = tmp.write("p.jpg", e.bytes);
    const cv::Mat picture = cv::imread(path);
    int w = 0, h = 0;
    if (e.fast) {  // a damaged file may have a good header
      ASSERT_TRUE(fast_path_size(e.bytes, &w, &h)) << e.what;
      EXPECT_EQ(cv::Size(w, h), picture.size()) << e.what;
    }
    for (int set = 0; set < 4; ++set) {
      std::vector<TilePosition> tiles;
      if (!picture.empty()) tiles = tile_sets(picture.cols, picture.rows, set);
      std::vector<std::string> jpegs;
      ASSERT_EQ(stream_tiles(e.bytes, tiles, &jpegs), e.fast) << e.what;
      if (!e.fast) continue;
      ASSERT_EQ(jpegs.size(), tiles.size());
      for (std::size_t k = 0; k < tiles.size(); ++k) {
        const TilePosition& t = tiles[k];
        const cv::Rect r(static_cast<int>(t.x1), static_cast<int>(t.y1),
                         static_cast<int>(t.x2 - t.x1),
                         static_cast<int>(t.y2 - t.y1));
        EXPECT_EQ(jpegs[k], cv_encode(picture(r), ".jpg"))
            << e.what << " set " << set << " tile " << r;
      }
    }
  }
}

TEST(CodecTest, StreamingRefusesTilesItCannotCut) {
  const std::string jpeg = cv_encode(textured(40, 30, 7), ".jpg");
  const std::vector<std::vector<TilePosition>> refused = {
      {{0, 0, 41, 30}},                   // wider than the picture
      {{0, 0, 40, 31}},                   // taller
      {{-1, 0, 10, 10}},                  // before it
      {{5, 5, 5, 10}},                    // no columns
      {{0, 20, 10, 30}, {0, 0, 10, 10}},  // not sorted by their first row
  };
  for (const std::vector<TilePosition>& tiles : refused) {
    std::vector<std::string> jpegs;
    EXPECT_FALSE(stream_tiles(jpeg, tiles, &jpegs));
  }
  std::vector<std::string> none;
  EXPECT_TRUE(stream_tiles(jpeg, {}, &none));  // decoded, nothing to cut
  EXPECT_TRUE(none.empty());
}

// TIFF data written in one byte order, as EXIF segments hold it.
class Tiff {
 public:
  explicit Tiff(bool little) : little_(little) {}
  Tiff& raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }
  Tiff& u16(unsigned v) { return put(v, 2); }
  Tiff& u32(unsigned v) { return put(v, 4); }
  // An IFD entry of a SHORT value (type 3) or any other type's 32 bits.
  Tiff& entry(unsigned tag, unsigned type, unsigned value) {
    u16(tag).u16(type).u32(1);
    return type == 3 ? u16(value).u16(0) : u32(value);
  }
  // Byte order mark (any two bytes), 42 and IFD0 at 8.
  Tiff& header(const std::string& order) { return raw(order).u16(42).u32(8); }
  const std::string& bytes() const { return bytes_; }

 private:
  Tiff& put(unsigned v, int n) {
    for (int k = 0; k < n; ++k) {
      const int shift = 8 * (little_ ? k : n - 1 - k);
      bytes_ += static_cast<char>((v >> shift) & 0xFF);
    }
    return *this;
  }
  bool little_;
  std::string bytes_;
};

// "II" or "MM" TIFF data whose IFD0 holds these (tag, type, value)
// entries and no next IFD.
std::string ifd0(bool little, std::vector<std::array<unsigned, 3>> entries,
                 const std::string& order = "") {
  Tiff t(little);
  t.header(order.empty() ? (little ? "II" : "MM") : order);
  t.u16(static_cast<unsigned>(entries.size()));
  for (const auto& e : entries) t.entry(e[0], e[1], e[2]);
  return t.u32(0).bytes();
}

std::string orientation(unsigned value, bool little = true) {
  return ifd0(little, {{0x0112, 3, value}});
}

// A marker segment holding `payload`.
std::string segment(unsigned char marker, const std::string& payload) {
  const std::size_t length = payload.size() + 2;
  return std::string("\xFF", 1) + static_cast<char>(marker) +
         static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) +
         payload;
}

std::string app1(const std::string& tiff,
                 const std::string& head = std::string("Exif\0\0", 6)) {
  return segment(0xE1, head + tiff);
}

struct ExifCase {
  std::string what;
  std::string after_soi;   // segments inserted after SOI
  std::string before_sos;  // and before the first scan
  int applied;             // the orientation cv::imread applies (1: none)
  bool fast;               // the fast path decodes it
};

std::vector<ExifCase> exif_cases() {
  const std::string exif("Exif\0\0", 6);
  std::vector<ExifCase> c = {
      // Whatever the six bytes before the TIFF data.
      {"Exif\\0\\0", app1(orientation(6)), "", 6, false},
      {"Exif\\0\\xff", app1(orientation(6), std::string("Exif\0\xFF", 6)), "",
       6, false},
      {"exif\\0\\0", app1(orientation(6), std::string("exif\0\0", 6)), "", 6,
       false},
      {"six zero bytes", app1(orientation(6), std::string(6, '\0')), "", 6,
       false},
      {"XMP's name", app1(orientation(6), std::string("XMP\0\0\0", 6)), "", 6,
       false},
      {"one flipped byte, orientation 1",
       app1(orientation(1), std::string("Exig\0\0", 6)), "", 1, true},
      {"header of 5 bytes", app1(orientation(6), std::string("Exif\0", 5)), "",
       1, true},
      {"header of 7 bytes", app1(orientation(6), std::string("Exif\0\0\0", 7)),
       "", 1, true},
      // Byte orders: "II" little-endian, any other pair big-endian.
      {"MM", app1(orientation(6, false)), "", 6, false},
      {"IM read big-endian", app1(ifd0(false, {{0x0112, 3, 6}}, "IM")), "", 6,
       false},
      {"ii read big-endian", app1(ifd0(false, {{0x0112, 3, 6}}, "ii")), "", 6,
       false},
      {"two zero bytes read big-endian",
       app1(ifd0(false, {{0x0112, 3, 6}}, std::string(2, '\0'))), "", 6, false},
      {"IX little-endian data", app1(ifd0(true, {{0x0112, 3, 6}}, "IX")), "", 1,
       true},
      {"II big-endian data", app1(ifd0(false, {{0x0112, 3, 6}}, "II")), "", 1,
       true},
      {"mark 43",
       app1(Tiff(true)
                .raw("II")
                .u16(43)
                .u32(8)
                .u16(1)
                .entry(0x0112, 3, 6)
                .u32(0)
                .bytes()),
       "", 1, true},
      // Values and types.
      {"orientation 0", app1(orientation(0)), "", 1, true},
      {"orientation 1", app1(orientation(1)), "", 1, true},
      {"orientation 9", app1(orientation(9)), "", 1, true},
      {"orientation 0x106", app1(orientation(0x106)), "", 1, true},
      {"LONG orientation, II", app1(ifd0(true, {{0x0112, 4, 6}})), "", 6,
       false},
      {"LONG orientation, MM: high half read",
       app1(ifd0(false, {{0x0112, 4, 6}})), "", 1, true},
      {"BYTE orientation, II", app1(ifd0(true, {{0x0112, 1, 6}})), "", 6,
       false},
      // IFD layouts.
      {"after another entry",
       app1(ifd0(true, {{0x0100, 3, 5}, {0x0112, 3, 6}})), "", 6, false},
      {"first of two orientations: 6",
       app1(ifd0(true, {{0x0112, 3, 6}, {0x0112, 3, 1}})), "", 6, false},
      {"first of two orientations: 1",
       app1(ifd0(true, {{0x0112, 3, 1}, {0x0112, 3, 6}})), "", 1, true},
      {"no entries", app1(ifd0(true, {})), "", 1, true},
      {"IFD0 at 12",
       app1(Tiff(true)
                .raw("II")
                .u16(42)
                .u32(12)
                .u32(0)
                .u16(1)
                .entry(0x0112, 3, 6)
                .u32(0)
                .bytes()),
       "", 6, false},
      {"only in IFD1",
       app1(Tiff(true)
                .header("II")
                .u16(1)
                .entry(0x0100, 3, 5)
                .u32(26)
                .u16(1)
                .entry(0x0112, 3, 6)
                .u32(0)
                .bytes()),
       "", 1, true},
      {"only in the Exif IFD",
       app1(Tiff(true)
                .header("II")
                .u16(1)
                .entry(0x8769, 4, 26)
                .u32(0)
                .u16(1)
                .entry(0x0112, 3, 6)
                .u32(0)
                .bytes()),
       "", 1, true},
      // Malformed IFDs: a read past the segment ends the walk.
      {"count beyond the segment",
       app1(Tiff(true).header("II").u16(5).entry(0x0112, 3, 6).bytes()), "", 6,
       false},
      {"cut in the value", app1(orientation(6).substr(0, 19)), "", 1, true},
      {"cut after the value", app1(orientation(6).substr(0, 20)), "", 6, false},
      {"cut in the header", app1(orientation(6).substr(0, 7)), "", 1, true},
      {"IFD0 past the end", app1(Tiff(true).raw("II").u16(42).u32(100).bytes()),
       "", 1, true},
      {"empty TIFF data", segment(0xE1, exif), "", 1, true},
      {"one byte of TIFF data", segment(0xE1, exif + "I"), "", 1, true},
      // OpenCV gives up at an entry it cannot read; not proven here.
      {"unreadable Make before the orientation",
       app1(Tiff(true)
                .header("II")
                .u16(2)
                .u16(0x010F)
                .u16(2)
                .u32(100)
                .u32(9999)
                .entry(0x0112, 3, 6)
                .u32(0)
                .bytes()),
       "", 1, false},
      // Segments: only the first APP1 counts, wherever it is.
      {"XMP first",
       segment(0xE1,
               std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x/>") +
           app1(orientation(6)),
       "", 1, true},
      {"6 first, 1 second", app1(orientation(6)) + app1(orientation(1)), "", 6,
       false},
      {"1 first, 6 second", app1(orientation(1)) + app1(orientation(6)), "", 1,
       true},
      {"in APP2", segment(0xE2, exif + orientation(6)), "", 1, true},
      {"after JFIF and a comment",
       segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14)) +
           segment(0xFE, "hello") + app1(orientation(6)),
       "", 6, false},
      {"after the frame header", "", app1(orientation(6)), 6, false},
      {"after fill bytes", "\xFF\xFF\xFF" + app1(orientation(6)), "", 6, false},
      {"after RST0", "\xFF\xD0" + app1(orientation(6)), "", 6, false},
      {"after TEM", std::string("\xFF\x01", 2) + app1(orientation(6)), "", 6,
       false},
  };
  for (unsigned o = 2; o <= 8; ++o) {
    c.push_back({"orientation " + std::to_string(o), app1(orientation(o)), "",
                 static_cast<int>(o), false});
  }
  return c;
}

// The picture as OpenCV turns or flips it for an EXIF orientation.
cv::Mat oriented(const cv::Mat& m, int orientation) {
  cv::Mat out;
  switch (orientation) {
    case 2:
      cv::flip(m, out, 1);
      return out;
    case 3:
      cv::flip(m, out, -1);
      return out;
    case 4:
      cv::flip(m, out, 0);
      return out;
    case 5:
      cv::transpose(m, out);
      return out;
    case 6:
      cv::rotate(m, out, cv::ROTATE_90_CLOCKWISE);
      return out;
    case 7:
      cv::transpose(m, out);
      cv::flip(out, out, -1);
      return out;
    case 8:
      cv::rotate(m, out, cv::ROTATE_90_COUNTERCLOCKWISE);
      return out;
    default:
      return m;
  }
}

TEST(CodecTest, ExifOrientationIsReadAsOpenCVReadsIt) {
  testing::TempDir tmp;
  const std::string base = cv_encode(textured(48, 32, 11), ".jpg");
  const std::size_t sos = base.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  for (const ExifCase& c : exif_cases()) {
    const std::string bytes = base.substr(0, 2) + c.after_soi +
                              base.substr(2, sos - 2) + c.before_sos +
                              base.substr(sos);
    const std::string path = tmp.write("p.jpg", bytes);
    const cv::Mat want = cv::imread(path);
    // The case tells what OpenCV does with it.
    const cv::Mat plain =
        cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    ASSERT_FALSE(plain.empty()) << c.what;
    EXPECT_TRUE(same_pixels(want, oriented(plain, c.applied))) << c.what;

    EXPECT_TRUE(same_pixels(read_picture(path), want)) << c.what;
    EXPECT_TRUE(same_pixels(decode_picture(bytes), want)) << c.what;
    EXPECT_EQ(!read_picture(path, CodecPath::kTurboOnly).empty(), c.fast)
        << c.what;
    int w = 0, h = 0;
    EXPECT_EQ(fast_path_size(bytes, &w, &h), c.fast) << c.what;
    for (int set = 0; set < 4; ++set) {
      const std::vector<TilePosition> tiles =
          tile_sets(want.cols, want.rows, set);
      std::vector<std::string> jpegs;
      ASSERT_EQ(stream_tiles(bytes, tiles, &jpegs), c.fast) << c.what;
      if (!c.fast) continue;
      for (std::size_t k = 0; k < tiles.size(); ++k) {
        const TilePosition& t = tiles[k];
        const cv::Rect r(static_cast<int>(t.x1), static_cast<int>(t.y1),
                         static_cast<int>(t.x2 - t.x1),
                         static_cast<int>(t.y2 - t.y1));
        EXPECT_EQ(jpegs[k], cv_encode(want(r), ".jpg"))
            << c.what << " set " << set << " tile " << r;
      }
    }
  }
}

}  // namespace
}  // namespace morvell

namespace morvell {
namespace {

// Every path gives cv::imencode's bytes at a chosen quality too.
TEST(CodecTest, EveryPathEncodesAtTheQualityAsked) {
  const cv::Mat picture = textured(67, 45, 5);
  const std::string bytes = cv_encode(picture, ".jpg");
  const cv::Mat decoded = decode_picture(bytes);
  const std::vector<TilePosition> tiles = {{0, 0, 40, 30}, {20, 10, 67, 45}};
  for (int quality : {1, 30, 60, 94, 100}) {
    std::vector<std::string> streamed;
    ASSERT_TRUE(stream_tiles(bytes, tiles, &streamed, quality));
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      const cv::Mat tile = tile_view(decoded, tiles[k]);
      const std::string want =
          cv_encode(tile, ".jpg", {cv::IMWRITE_JPEG_QUALITY, quality});
      std::string fast, opencv;
      ASSERT_TRUE(encode_tile(tile, &fast, CodecPath::kTurboOnly, quality));
      ASSERT_TRUE(encode_tile(tile, &opencv, CodecPath::kOpenCV, quality));
      EXPECT_EQ(fast, want) << quality;
      EXPECT_EQ(opencv, want) << quality;
      EXPECT_EQ(streamed[k], want) << quality;
    }
  }
}

TEST(CodecTest, IgnoringTheOrientationGivesThePixelsAsStored) {
  testing::TempDir tmp;
  const cv::Mat picture = textured(30, 20, 3);
  const std::string plain = cv_encode(picture, ".jpg");
  const std::string rotated = with_orientation(plain, 6);
  const std::string path = tmp.write("r.jpg", rotated);
  const cv::Mat applied = read_picture(path, &rotated, CodecPath::kFast);
  const cv::Mat stored = read_picture(path, &rotated, CodecPath::kFast,
                                      /*apply_orientation=*/false);
  EXPECT_EQ(applied.size(), cv::Size(20, 30));
  ASSERT_EQ(stored.size(), cv::Size(30, 20));
  EXPECT_TRUE(same_pixels(stored, decode_picture(plain)));
}

}  // namespace
}  // namespace morvell

namespace morvell {
namespace {

// Tiles that run past the right and bottom edges are streamed with their
// pad pixels, as the whole-picture path pads them.
TEST(CodecTest, StreamedPadTilesEqualPaddedTilesOfTheWholePicture) {
  for (const cv::Size size :
       {cv::Size(67, 45), cv::Size(1, 1), cv::Size(17, 40)}) {
    const std::string bytes =
        cv_encode(textured(size.width, size.height, 9), ".jpg");
    const cv::Mat decoded = decode_picture(bytes);
    const std::int64_t w = size.width, h = size.height;
    const std::vector<TilePosition> tiles = {
        // sorted by y1
        {0, 0, w + 5, h / 2 + 1},         // past the right edge
        {0, 0, w, h},                     // wholly inside
        {w / 2, 0, w / 2 + 40, 35},       // past the right, maybe the bottom
        {0, h / 2, w, h + 17},            // past the bottom
        {w - 1, h - 1, w + 31, h + 33}};  // one pixel inside
    for (int pad : {0, 114, 255}) {
      std::vector<std::string> streamed;
      ASSERT_TRUE(stream_tiles(bytes, tiles, &streamed, 80, pad)) << size;
      for (std::size_t k = 0; k < tiles.size(); ++k) {
        const cv::Mat tile = tile_pixels(decoded, tiles[k], pad);
        EXPECT_EQ(streamed[k],
                  cv_encode(tile, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 80}))
            << size << " tile " << k << " pad " << pad;
      }
    }
    std::vector<std::string> unpadded;
    EXPECT_FALSE(stream_tiles(bytes, {tiles[0]}, &unpadded));  // no pad given
    EXPECT_FALSE(stream_tiles(bytes, {{w, 0, w + 4, 4}}, &unpadded, 95, 0));
  }
}

}  // namespace
}  // namespace morvell

namespace morvell {
namespace {

// Where each scan of a JPEG starts (its SOS marker), in order.
std::vector<std::size_t> scan_starts(const std::string& jpeg) {
  std::vector<std::size_t> starts;
  for (std::size_t k = 0; k + 1 < jpeg.size(); ++k) {
    if (static_cast<unsigned char>(jpeg[k]) == 0xFF &&
        static_cast<unsigned char>(jpeg[k + 1]) == 0xDA) {
      starts.push_back(k);
    }
  }
  return starts;
}

struct Damaged {
  std::string what;
  std::string bytes;
  bool streams;  // the fast path must read its header
};

// Pictures cut inside their headers, inside the first scan and inside
// later progressive scans, and some with scan bytes overwritten.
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
    const std::vector<std::size_t> scans = scan_starts(jpeg);
    // Inside the headers: OpenCV gives None or a picture, the stream never
    // has to take it.
    for (std::size_t at :
         {std::size_t{3}, std::size_t{30}, scans[0] / 2, scans[0] + 4}) {
      c.push_back({name + " cut in the headers at " + std::to_string(at),
                   jpeg.substr(0, at), false});
    }
    for (std::size_t s = 0; s < scans.size(); ++s) {
      const std::size_t begin = scans[s] + 16;
      const std::size_t end = s + 1 < scans.size() ? scans[s + 1] : jpeg.size();
      if (begin >= end) continue;
      for (int part = 0; part < 4; ++part) {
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
      for (std::size_t k = at; k < at + 6 && k + 2 < bad.size(); ++k) {
        bad[k] = static_cast<char>(0x5A ^ k);
      }
      c.push_back({name + " overwritten at " + std::to_string(at), bad, false});
    }
  }
  return c;
}

// A damaged picture streams once with cv::imread's pixels, and prints the
// warning cv::imread prints; what the stream refuses is read by OpenCV.
TEST(CodecTest, DamagedPicturesStreamWithOpenCVsPixelsAndWarning) {
  testing::TempDir tmp;
  for (const Damaged& e : damaged_corpus()) {
    const std::string path = tmp.write("d.jpg", e.bytes);
    ::testing::internal::CaptureStderr();
    const cv::Mat want = cv::imread(path);
    const std::string opencv_said = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    const cv::Mat got = read_picture(path, &e.bytes, CodecPath::kFast);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), opencv_said) << e.what;
    EXPECT_TRUE(same_pixels(got, want)) << e.what;
    std::vector<TilePosition> tiles;
    if (!want.empty()) tiles = tile_sets(want.cols, want.rows, 1);
    std::vector<std::string> jpegs;
    ::testing::internal::CaptureStderr();
    const bool streamed = stream_tiles(e.bytes, tiles, &jpegs);
    const std::string stream_said = ::testing::internal::GetCapturedStderr();
    int w = 0, h = 0;
    const bool fast = fast_path_size(e.bytes, &w, &h);
    if (e.streams) {
      EXPECT_TRUE(fast) << e.what;
    }
    // Whatever OpenCV makes a picture of, the stream takes once its header
    // is proven.
    if (fast && !want.empty()) {
      EXPECT_TRUE(streamed) << e.what;
    }
    if (!streamed) {
      EXPECT_EQ(stream_said, "") << e.what;  // OpenCV will say it
      continue;
    }
    EXPECT_EQ(stream_said, opencv_said) << e.what;
    ASSERT_FALSE(want.empty()) << e.what;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      EXPECT_EQ(jpegs[k], cv_encode(tile_view(want, tiles[k]), ".jpg"))
          << e.what << " tile " << k;
    }
  }
}

// `jpeg` with APP9 segments of `bytes` in all after its SOI: markers that
// libjpeg skips over.
std::string with_app_segments(const std::string& jpeg, std::size_t bytes) {
  std::string segments;
  for (std::size_t k = 0; segments.size() < bytes; ++k) {
    const std::size_t payload = std::min<std::size_t>(60000, bytes);
    segments += "\xFF\xE9";
    segments += static_cast<char>((payload + 2) >> 8);
    segments += static_cast<char>((payload + 2) & 0xFF);
    segments += std::string(payload, static_cast<char>('a' + k % 26));
  }
  return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

// A file streamed from the file gives what its bytes in memory give: the
// tiles, the warning of a damaged one, a refusal. Beside the corpora, files
// longer than the source's buffer (1 MiB), skipped markers and scans that
// run across its end, whole and cut short.
TEST(CodecTest, StreamingFromTheFileEqualsStreamingTheBytes) {
  testing::TempDir tmp;
  std::vector<std::pair<std::string, std::string>> files;
  for (const Entry& e : corpus()) files.emplace_back(e.what, e.bytes);
  for (const Damaged& e : damaged_corpus()) files.emplace_back(e.what, e.bytes);
  cv::Mat noise(600, 800, CV_8UC3);
  cv::randu(noise, 0, 256);
  const std::string noisy = cv_encode(noise, ".jpg");
  ASSERT_GT(noisy.size(), std::size_t{200000});
  const std::size_t mib = std::size_t{1} << 20;
  // The scan starts 100 KB before the buffer's end and runs past it.
  const std::string across = with_app_segments(noisy, mib - 100000);
  // The buffer ends inside the skipped markers.
  const std::string skipped = with_app_segments(noisy, mib + 30000);
  files.emplace_back("a scan across the buffer's end", across);
  files.emplace_back("a scan across the buffer's end, cut after it",
                     across.substr(0, mib + 50000));
  files.emplace_back("markers across the buffer's end", skipped);
  files.emplace_back("markers across the buffer's end, cut in the scan",
                     skipped.substr(0, skipped.size() - 70000));
  for (const auto& [what, bytes] : files) {
    const std::string path = tmp.write("f.jpg", bytes);
    int w = 0, h = 0;
    const std::vector<TilePosition> tiles =
        stream_size(bytes, &w, &h) ? tile_sets(w, h, 1)
                                   : std::vector<TilePosition>{{0, 0, 1, 1}};
    std::vector<std::string> want, got;
    ::testing::internal::CaptureStderr();
    const bool streams = stream_tiles(bytes, tiles, &want);
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::vector<std::size_t> scans = scan_starts(bytes);
    // The whole file as its head, and the head the pass reads: the headers
    // and a little of the first scan.
    std::vector<std::string> heads = {bytes};
    if (!scans.empty()) heads.push_back(bytes.substr(0, scans[0] + 20));
    for (const std::string& head : heads) {
      ::testing::internal::CaptureStderr();
      const bool streamed = stream_file_tiles(path, head, tiles, &got);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), said) << what;
      ASSERT_EQ(streamed, streams) << what << ", head " << head.size();
      if (streams) {
        EXPECT_EQ(got, want) << what << ", head " << head.size();
      }
    }
    // A head that ends before the scan does not show the headers.
    if (!scans.empty()) {
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(
          stream_file_tiles(path, bytes.substr(0, scans[0]), tiles, &got))
          << what;
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << what;
    }
  }
  int w = 0, h = 0;
  const std::string base = corpus()[0].bytes;
  ASSERT_TRUE(stream_size(base, &w, &h));
  std::vector<std::string> got;
  EXPECT_FALSE(
      stream_file_tiles(tmp / "missing.jpg", base, {{0, 0, w, h}}, &got));
}

}  // namespace
}  // namespace morvell

namespace morvell {
namespace {

// Sparse tile sets, each one tile or two far apart, at the edges, in the
// middle and around the iMCU grid's lines, so that rows and columns are
// skipped on every side of them.
std::vector<std::vector<TilePosition>> sparse_sets(std::int64_t w,
                                                   std::int64_t h) {
  std::vector<std::vector<TilePosition>> sets;
  const auto tile = [&](std::int64_t x, std::int64_t y, std::int64_t tw,
                        std::int64_t th) {
    x = std::clamp<std::int64_t>(x, 0, w - 1);
    y = std::clamp<std::int64_t>(y, 0, h - 1);
    return TilePosition{x, y, std::min(w, x + std::max<std::int64_t>(1, tw)),
                        std::min(h, y + std::max<std::int64_t>(1, th))};
  };
  for (const double fy : {0.0, 0.3, 0.55, 0.9}) {
    for (const double fx : {0.0, 0.3, 0.55, 0.9}) {
      sets.push_back({tile(static_cast<std::int64_t>(w * fx),
                           static_cast<std::int64_t>(h * fy), w / 4, h / 4)});
    }
  }
  for (const std::int64_t at : {7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48}) {
    sets.push_back({tile(at, at, 9, 9)});
    sets.push_back({tile(at, 0, 1, h)});  // one column
    sets.push_back({tile(0, at, w, 1)});  // one row
  }
  sets.push_back({tile(0, 0, 5, 5), tile(w - 5, h - 5, 5, 5)});
  sets.push_back({tile(w / 2, 0, 3, 3), tile(w / 5, h / 2, 3, 3)});
  return sets;
}

// Skipping rows and cropping columns changes no byte of any tile, over the
// codec corpus and the damaged one, against cv::imread's pixels.
TEST(CodecTest, SkippedRowsAndColumnsLeaveEveryTileAsItWas) {
  testing::TempDir tmp;
  std::vector<std::pair<std::string, std::string>> files;
  for (const Entry& e : corpus()) {
    if (e.fast) files.emplace_back(e.what, e.bytes);
  }
  for (const Damaged& e : damaged_corpus()) files.emplace_back(e.what, e.bytes);
  const cv::Mat big = textured(211, 163, 21);
  files.emplace_back("211x163 4:2:0", cv_encode(big, ".jpg"));
  files.emplace_back("211x163 progressive",
                     cv_encode(big, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
  for (const int subsamp : {TJSAMP_422, TJSAMP_440, TJSAMP_411}) {
    files.emplace_back("211x163 subsampling " + std::to_string(subsamp),
                       tj_encode(big, subsamp, TJPF_BGR));
  }
  int compared = 0;
  for (const auto& [what, bytes] : files) {
    int w = 0, h = 0;
    if (!fast_path_size(bytes, &w, &h)) continue;
    const std::string path = tmp.write("s.jpg", bytes);
    ::testing::internal::CaptureStderr();
    const cv::Mat want = cv::imread(path);
    ::testing::internal::GetCapturedStderr();
    if (want.empty()) continue;
    for (const std::vector<TilePosition>& tiles : sparse_sets(w, h)) {
      std::vector<std::string> skipped;
      ::testing::internal::CaptureStderr();
      const bool ok = stream_tiles(bytes, tiles, &skipped);
      ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(ok) << what;
      for (std::size_t k = 0; k < tiles.size(); ++k) {
        ASSERT_EQ(skipped[k], cv_encode(tile_view(want, tiles[k]), ".jpg"))
            << what << " tile " << tiles[k].x1 << "," << tiles[k].y1 << " "
            << tiles[k].x2 << "," << tiles[k].y2;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 1000);  // the corpus held what it was meant to
}

}  // namespace
}  // namespace morvell

namespace morvell {
namespace {

// The picture in `bytes` decoded with plain (not fancy) upsampling, BGR.
cv::Mat plain_decode(const std::string& bytes) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  EXPECT_EQ(tjDecompressHeader3(tj, data, bytes.size(), &w, &h, &subsamp,
                                &colorspace),
            0);
  cv::Mat m(h, w, CV_8UC3);
  EXPECT_EQ(tjDecompress2(tj, data, bytes.size(), m.data, w,
                          static_cast<int>(m.step[0]), h, TJPF_BGR,
                          TJFLAG_FASTUPSAMPLE),
            0);
  tjDestroy(tj);
  return m;
}

TEST(CodecTest, LosslessTilesAlignOnTheIMCUGrid) {
  struct Case {
    TilePosition tile;
    bool aligned;
  };
  // A 100x60 picture on a 16x16 grid.
  const Case cases[] = {
      {{0, 0, 100, 60}, true},   {{16, 32, 50, 45}, true},
      {{96, 48, 100, 60}, true}, {{8, 0, 40, 40}, false},
      {{0, 17, 40, 40}, false},  {{16, 16, 101, 40}, false},  // past right
      {{16, 16, 40, 61}, false},                              // past the bottom
      {{32, 0, 32, 10}, false},                               // no columns
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossless_aligned(c.tile, 100, 60, 16, 16), c.aligned)
        << c.tile.x1 << "," << c.tile.y1 << " " << c.tile.x2 << ","
        << c.tile.y2;
  }
  const cv::Mat m = textured(40, 30, 2);
  struct Grid {
    std::string what;
    std::string bytes;
    int w, h;  // 0: no lossless cut
  };
  cv::Mat grey;
  cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
  const Grid grids[] = {
      {"4:2:0", cv_encode(m, ".jpg"), 16, 16},
      {"4:4:4", tj_encode(m, TJSAMP_444, TJPF_BGR), 8, 8},
      {"4:2:2", tj_encode(m, TJSAMP_422, TJPF_BGR), 16, 8},
      {"grey", cv_encode(grey, ".jpg"), 8, 8},
      {"rotated", with_orientation(cv_encode(m, ".jpg"), 6), 0, 0},
      {"png", cv_encode(m, ".png"), 0, 0},
      {"cmyk", tj_encode(m, TJSAMP_444, TJPF_CMYK), 0, 0},
  };
  for (const Grid& g : grids) {
    int w = 0, h = 0;
    EXPECT_EQ(lossless_grid(g.bytes, &w, &h), g.w > 0) << g.what;
    if (g.w > 0) {
      EXPECT_EQ(cv::Size(w, h), cv::Size(g.w, g.h)) << g.what;
    }
  }
}

// A lossless tile decoded with plain upsampling is exactly the source's
// region decoded the same way.
TEST(CodecTest, LosslessTilesHoldTheSourcesPixels) {
  const cv::Mat m = textured(211, 163, 8);
  cv::Mat grey;
  cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
  const std::pair<std::string, std::string> sources[] = {
      {"4:2:0 q95", cv_encode(m, ".jpg")},
      {"4:2:0 q60", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 60})},
      {"progressive", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"restart markers",
       cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 3})},
      {"4:4:4", tj_encode(m, TJSAMP_444, TJPF_BGR)},
      {"4:2:2", tj_encode(m, TJSAMP_422, TJPF_BGR)},
      {"grey", cv_encode(grey, ".jpg")},
  };
  for (const auto& [what, bytes] : sources) {
    int gw = 0, gh = 0;
    ASSERT_TRUE(lossless_grid(bytes, &gw, &gh)) << what;
    const cv::Mat source = plain_decode(bytes);
    std::vector<TilePosition> tiles;
    for (std::int64_t y = 0; y < 163; y += 3 * gh) {
      for (std::int64_t x = 0; x < 211; x += 5 * gw) {
        tiles.push_back({x, y, std::min<std::int64_t>(211, x + 70),
                         std::min<std::int64_t>(163, y + 41)});
      }
    }
    tiles.push_back({0, 0, 211, 163});
    std::vector<std::string> jpegs;
    ASSERT_TRUE(lossless_tiles(bytes, tiles, &jpegs)) << what;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      const cv::Mat got = plain_decode(jpegs[k]);
      EXPECT_TRUE(same_pixels(got, tile_view(source, tiles[k])))
          << what << " tile " << tiles[k].x1 << "," << tiles[k].y1;
    }
  }
  // A damaged picture is not cut: it is re-encoded as OpenCV decodes it.
  const std::string base = cv_encode(m, ".jpg");
  std::vector<std::string> jpegs;
  EXPECT_FALSE(lossless_tiles(base.substr(0, base.size() / 2), {{0, 0, 32, 32}},
                              &jpegs));
}

// One decode for both: the streamed tiles are stream_tiles()'s, the cut
// ones lossless_tiles()'s, over the codec corpus; a damaged picture (and
// one a stream or a cut refuses) gives false and prints nothing.
TEST(CodecTest, StreamingAndCuttingFromOneDecodeGiveWhatEachGives) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const Entry& e : corpus()) files.emplace_back(e.what, e.bytes);
  for (const Damaged& e : damaged_corpus()) files.emplace_back(e.what, e.bytes);
  const cv::Mat big = textured(213, 161, 5);
  files.emplace_back("213x161", cv_encode(big, ".jpg"));
  files.emplace_back("213x161 progressive",
                     cv_encode(big, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
  int both = 0;
  for (const auto& [what, bytes] : files) {
    int w = 0, h = 0, gw = 0, gh = 0;
    if (!stream_size(bytes, &w, &h) || !lossless_grid(bytes, &gw, &gh)) {
      std::vector<std::string> a, b;
      EXPECT_FALSE(
          stream_and_cut_tiles(bytes, {{0, 0, 1, 1}}, &a, {{0, 0, 1, 1}}, &b))
          << what;
      continue;
    }
    std::vector<TilePosition> cut;
    for (std::int64_t y = 0; y < h; y += gh) {
      for (std::int64_t x = 0; x < w; x += 2 * gw) {
        cut.push_back({x, y, std::min<std::int64_t>(w, x + gw + 3),
                       std::min<std::int64_t>(h, y + 2 * gh)});
      }
    }
    for (int set = 0; set < 4; ++set) {
      const std::vector<TilePosition> tiles = tile_sets(w, h, set);
      std::vector<std::string> streamed, cut_jpegs, want_streamed, want_cut;
      ::testing::internal::CaptureStderr();
      const bool streams = stream_tiles(bytes, tiles, &want_streamed);
      const bool cuts = lossless_tiles(bytes, cut, &want_cut);
      ::testing::internal::GetCapturedStderr();
      ::testing::internal::CaptureStderr();
      const bool ok =
          stream_and_cut_tiles(bytes, tiles, &streamed, cut, &cut_jpegs);
      const std::string said = ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(ok, streams && cuts) << what;
      if (!ok) {
        EXPECT_EQ(said, "") << what;
        continue;
      }
      EXPECT_EQ(streamed, want_streamed) << what << " set " << set;
      EXPECT_EQ(cut_jpegs, want_cut) << what << " set " << set;
      ++both;
    }
  }
  EXPECT_GT(both, 40);  // the corpus held what it was meant to
}

// TurboJPEG's own crop (tjTransform with TJXOPT_CROP) of the same region.
std::string turbo_crop(const std::string& bytes, const TilePosition& t) {
  tjhandle tj = tjInitTransform();
  tjtransform x{};
  x.r = {static_cast<int>(t.x1), static_cast<int>(t.y1),
         static_cast<int>(t.x2 - t.x1), static_cast<int>(t.y2 - t.y1)};
  x.op = TJXOP_NONE;
  x.options = TJXOPT_CROP | TJXOPT_COPYNONE;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::string crop;
  if (tjTransform(tj, reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<unsigned long>(bytes.size()), 1, &out, &size, &x,
                  0) == 0) {
    crop.assign(reinterpret_cast<const char*>(out), size);
  }
  tjFree(out);
  tjDestroy(tj);
  return crop;
}

// Every sampling libjpeg writes, progressive and restart markers: a cut has
// TurboJPEG's crop's bytes, tiles at every corner of the grid, partial
// blocks at the right and bottom edges, and the whole picture.
TEST(CodecTest, LosslessTilesAreTurboJPEGsCrops) {
  const cv::Mat m = textured(213, 161, 9);
  cv::Mat grey;
  cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
  const std::pair<std::string, std::string> sources[] = {
      {"4:2:0", cv_encode(m, ".jpg")},
      {"progressive", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"restart markers",
       cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 2})},
      {"4:4:4", tj_encode(m, TJSAMP_444, TJPF_BGR)},
      {"4:2:2", tj_encode(m, TJSAMP_422, TJPF_BGR)},
      {"4:4:0", tj_encode(m, TJSAMP_440, TJPF_BGR)},
      {"4:1:1", tj_encode(m, TJSAMP_411, TJPF_BGR)},
      {"progressive 4:4:4",
       tj_encode(m, TJSAMP_444, TJPF_BGR, TJFLAG_PROGRESSIVE)},
      {"grey", cv_encode(grey, ".jpg")},
  };
  for (const auto& [what, bytes] : sources) {
    int gw = 0, gh = 0;
    ASSERT_TRUE(lossless_grid(bytes, &gw, &gh)) << what;
    std::vector<TilePosition> tiles;
    for (std::int64_t y = 0; y < 161; y += 2 * gh) {
      for (std::int64_t x = 0; x < 213; x += 3 * gw) {
        tiles.push_back({x, y, std::min<std::int64_t>(213, x + 37 + y % 29),
                         std::min<std::int64_t>(161, y + 23 + x % 31)});
      }
    }
    tiles.push_back({0, 0, 213, 161});
    tiles.push_back({213 / gw * gw, 161 / gh * gh, 213, 161});  // the corner
    std::vector<std::string> jpegs;
    ASSERT_TRUE(lossless_tiles(bytes, tiles, &jpegs)) << what;
    ASSERT_EQ(jpegs.size(), tiles.size()) << what;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      const std::string want = turbo_crop(bytes, tiles[k]);
      ASSERT_FALSE(want.empty()) << what;
      EXPECT_EQ(jpegs[k], want)
          << what << " tile " << tiles[k].x1 << "," << tiles[k].y1 << " "
          << tiles[k].x2 << "," << tiles[k].y2;
    }
  }
  // Tiles a cut cannot take: nothing is cut.
  const std::string base = cv_encode(m, ".jpg");
  const std::vector<TilePosition> refused[] = {
      {{0, 0, 16, 16}, {8, 0, 40, 16}},     // off the 16-px grid
      {{0, 0, 16, 16}, {16, 16, 214, 40}},  // past the right edge
      {{0, 0, 16, 16}, {16, 16, 40, 162}},  // past the bottom
      {{16, 16, 16, 40}},                   // no columns
  };
  for (const auto& tiles : refused) {
    std::vector<std::string> jpegs;
    EXPECT_FALSE(lossless_tiles(base, tiles, &jpegs))
        << tiles.back().x1 << "," << tiles.back().y1;
  }
}

// The tiles copied from the source's coded bits are the transcoder's,
// byte for byte, wherever the copy takes a picture: every sampling, restart
// markers every 1 and 3 MCUs, quality 60, tiles at every corner of the
// grid with partial MCUs at their right and bottom edges, single MCUs and
// the whole picture, with the scan parsed a code at a time and by two
// lanes. Pictures whose scan is coded otherwise (progressive, optimised
// tables) or damaged (the damaged corpus) are left to the transcoder.
TEST(CodecTest, CopiedTilesAreTheTranscodersBytes) {
  const cv::Mat m = textured(213, 161, 12);
  cv::Mat grey;
  cv::cvtColor(m, grey, cv::COLOR_BGR2GRAY);
  cv::Mat flat(161, 213, CV_8UC3, cv::Scalar(40, 90, 200));
  const cv::Mat large = textured(701, 389, 5);
  cv::Mat large_grey;
  cv::cvtColor(textured(803, 317, 6), large_grey, cv::COLOR_BGR2GRAY);
  struct Source {
    std::string what;
    std::string bytes;
    bool copied;
  };
  std::vector<Source> sources = {
      {"4:2:0", cv_encode(m, ".jpg"), true},
      {"4:2:0 q60", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_QUALITY, 60}), true},
      {"flat", cv_encode(flat, ".jpg"), true},
      {"restart every MCU",
       cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 1}), true},
      {"restart every 3 MCUs",
       cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 3}), true},
      {"4:4:4", tj_encode(m, TJSAMP_444, TJPF_BGR), true},
      {"4:2:2", tj_encode(m, TJSAMP_422, TJPF_BGR), true},
      {"4:4:0", tj_encode(m, TJSAMP_440, TJPF_BGR), true},
      {"4:1:1", tj_encode(m, TJSAMP_411, TJPF_BGR), true},
      {"grey", cv_encode(grey, ".jpg"), true},
      // Scans large enough for two lanes whatever the setting below.
      {"large 4:2:0", cv_encode(large, ".jpg"), true},
      {"large grey", cv_encode(large_grey, ".jpg"), true},
      {"progressive", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}),
       false},
      {"optimised tables", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_OPTIMIZE, 1}),
       false},
  };
  for (const Damaged& d : damaged_corpus()) {
    sources.push_back({d.what, d.bytes, false});
  }
  for (const Entry& e : corpus()) {
    // Copied or not, a cut must be the transcoder's.
    if (e.fast) sources.push_back({e.what, e.bytes, false});
  }
  // Each picture parsed a code at a time, and by two lanes (as larger
  // ones are).
  for (const std::size_t two_lanes :
       {EntropyCopy::kTwoLanesBytes, std::size_t{0}}) {
    EntropyCopy::set_two_lanes_bytes(two_lanes);
    int copied = 0;
    for (const Source& src : sources) {
      int w = 0, h = 0, gw = 0, gh = 0;
      if (!stream_size(src.bytes, &w, &h) ||
          !lossless_grid(src.bytes, &gw, &gh)) {
        ASSERT_FALSE(src.copied) << src.what;
        continue;
      }
      std::vector<TilePosition> tiles;
      for (std::int64_t y = 0; y < h; y += 2 * gh) {
        for (std::int64_t x = 0; x < w; x += 3 * gw) {
          tiles.push_back({x, y, std::min<std::int64_t>(w, x + 37 + y % 29),
                           std::min<std::int64_t>(h, y + 23 + x % 31)});
          tiles.push_back({x, y, std::min<std::int64_t>(w, x + gw),
                           std::min<std::int64_t>(h, y + gh)});
        }
      }
      tiles.push_back({0, 0, w, h});
      tiles.push_back({(w - 1) / gw * gw, (h - 1) / gh * gh, w, h});
      std::vector<std::string> copy, want;
      ::testing::internal::CaptureStderr();
      const bool copies =
          lossless_tiles(src.bytes, tiles, &copy, CutPath::kCopy);
      const bool cuts =
          lossless_tiles(src.bytes, tiles, &want, CutPath::kCoefficients);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << src.what;
      if (src.copied) {
        ASSERT_TRUE(copies) << src.what;
      }
      if (!copies) continue;
      ASSERT_TRUE(cuts) << src.what;
      ASSERT_EQ(copy.size(), tiles.size()) << src.what;
      for (std::size_t k = 0; k < tiles.size(); ++k) {
        EXPECT_EQ(copy[k], want[k])
            << src.what << " tile " << tiles[k].x1 << "," << tiles[k].y1 << " "
            << tiles[k].x2 << "," << tiles[k].y2;
      }
      ++copied;
    }
    EXPECT_GE(copied, 10);
  }
  EntropyCopy::set_two_lanes_bytes(EntropyCopy::kTwoLanesBytes);
  // What the copy refuses, by its kind, and what the cut then gives: the
  // transcoder's tiles, or none where libjpeg warns or fails.
  const std::string base = cv_encode(m, ".jpg");
  const std::string restarts =
      cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_RST_INTERVAL, 1});
  const std::size_t sos = base.find("\xFF\xDA");
  const std::size_t se = sos + 4 + 1 + 2 * 3 + 1;  // Ns, 3 selectors, Ss
  const auto replaced = [](std::string bytes, std::size_t at, char c) {
    bytes[at] = c;
    return bytes;
  };
  const auto inserted = [&](const std::string& what) {  // before EOI
    return base.substr(0, base.size() - 2) + what + "\xFF\xD9";
  };
  std::string second_restart = restarts;
  const std::size_t rst1 = restarts.find("\xFF\xD1");
  second_restart[rst1 + 1] = '\xD2';
  const struct {
    std::string what;
    std::string bytes;
    bool cut;
  } refused[] = {
      {"progressive", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}),
       true},
      {"optimised tables", cv_encode(m, ".jpg", {cv::IMWRITE_JPEG_OPTIMIZE, 1}),
       true},
      {"a sequential scan ending at coefficient 62", replaced(base, se, '\x3E'),
       false},
      {"a scan's table number past 3", replaced(base, sos + 6, '\x66'), false},
      {"a comment after the scan",
       inserted(std::string("\xFF\xFE\x00\x04hi", 6)), true},
      // libjpeg reads a few bytes ahead of its codes, and warns only of
      // those past them.
      {"bytes after the scan's end", inserted("abc"), true},
      {"many bytes after the scan's end", inserted(std::string(100, 'a')),
       false},
      {"a restart marker out of order", second_restart, false},
      {"no end marker", base.substr(0, base.size() - 2), false},
  };
  for (const auto& c : refused) {
    std::vector<std::string> jpegs;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(
        lossless_tiles(c.bytes, {{0, 0, 16, 16}}, &jpegs, CutPath::kCopy))
        << c.what;
    EXPECT_EQ(lossless_tiles(c.bytes, {{0, 0, 16, 16}}, &jpegs), c.cut)
        << c.what;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
  }
  for (const Damaged& d : damaged_corpus()) {
    std::vector<std::string> jpegs;
    EXPECT_FALSE(
        lossless_tiles(d.bytes, {{0, 0, 16, 16}}, &jpegs, CutPath::kCopy))
        << d.what;
  }
}

// A reduced decode takes the narrowest of libjpeg-turbo's scales that is
// still as wide as asked, and gives the picture's colours at that size.
TEST(CodecTest, AReducedDecodeIsTheNarrowestScaleAsWideAsAsked) {
  cv::Mat flat(480, 640, CV_8UC3, cv::Scalar(40, 120, 200));
  const std::string jpeg = cv_encode(flat, ".jpg");
  struct Case {
    std::int64_t min_width;
    int width, height;
  } const kCases[] = {
      {1, 80, 60},       // 1/8, the smallest
      {200, 240, 180},   // 3/8: 1/4 would be 160
      {640, 640, 480},   // the full size
      {5000, 640, 480},  // never enlarged
  };
  for (const Case& c : kCases) {
    const cv::Mat m = decode_reduced(jpeg, c.min_width);
    ASSERT_EQ(m.type(), CV_8UC3) << c.min_width;
    EXPECT_EQ(m.cols, c.width) << c.min_width;
    EXPECT_EQ(m.rows, c.height) << c.min_width;
    const cv::Scalar mean = cv::mean(m);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(mean[k], flat.at<cv::Vec3b>(0, 0)[k], 3) << c.min_width;
    }
  }
  EXPECT_TRUE(decode_reduced(cv_encode(flat, ".png"), 100).empty());
  EXPECT_TRUE(decode_reduced("", 100).empty());
}

}  // namespace
}  // namespace morvell

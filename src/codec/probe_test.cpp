// The probe: the EXIF orientation read as OpenCV reads it, and with it
// which pictures the fast path takes.
#include <gtest/gtest.h>

#include <array>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/test_pictures.h"
#include "test_support/temp_dir.h"

namespace morvell::codec_test {
namespace {

// TIFF data written in one byte order, as EXIF segments hold it.
class Tiff {
 public:
  // The flag sets the byte order of the numbers alone. The two-byte mark is appended separately,
  // so a test can build data whose mark contradicts its numbers.
  explicit Tiff(bool little) : little_(little) {}
  Tiff& raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }
  Tiff& u16(unsigned v) { return put(v, 2); }
  Tiff& u32(unsigned v) { return put(v, 4); }
  // An IFD entry of a SHORT value (type 3) or any other type's 32 bits.
  Tiff& entry(unsigned tag, unsigned type, unsigned value) {
    // An entry is always 12 bytes: tag, type, a count of 1 and four value bytes. A SHORT sits in
    // the first two of those four, in either byte order. With another type the value fills all
    // four, so 6 is 06 00 00 00 little-endian but 00 00 00 06 big-endian. A reader that takes only
    // the first 16 bits then gets 6 or 0, which the LONG cases rely on.
    u16(tag).u16(type).u32(1);
    return type == 3 ? u16(value).u16(0) : u32(value);
  }
  // Byte order mark (any two bytes), 42 and IFD0 at 8.
  Tiff& header(const std::string& order) { return raw(order).u16(42).u32(8); }
  // The reference lives only as long as the builder. Chains on a temporary must use it within the
  // same expression, as the cases do by passing it straight to app1(), which copies it.
  const std::string& bytes() const { return bytes_; }

 private:
  Tiff& put(unsigned v, int n) {
    for (int k = 0; k < n; ++k) {
      // Little-endian puts the lowest byte first, big-endian the highest: 0x0112 over two bytes
      // becomes 12 01 or 01 12.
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
  // An empty `order` picks the mark that agrees with `little`. Any other mark is written as given
  // while the numbers keep the order `little` asks for.
  t.header(order.empty() ? (little ? "II" : "MM") : order);
  t.u16(static_cast<unsigned>(entries.size()));
  for (const auto& e : entries) t.entry(e[0], e[1], e[2]);
  return t.u32(0).bytes();
}

std::string orientation(unsigned value, bool little = true) {
  // The result is 26 bytes: 8 of header, 2 of entry count, 12 of entry and 4 of next-IFD offset.
  // The value lies at bytes 18 and 19, so the cases that cut the data to 19 or 20 bytes fall just
  // inside and just after it.
  return ifd0(little, {{0x0112, 3, value}});
}

// A marker segment holding `payload`.
std::string segment(unsigned char marker, const std::string& payload) {
  // A segment's length counts its own two bytes but not the marker. A 6-byte head with 26 bytes of
  // TIFF data gives 34, written 00 22. The payload must stay within 65533 bytes, since only 16
  // bits are written.
  const std::size_t length = payload.size() + 2;
  return std::string("\xFF", 1) + static_cast<char>(marker) +
         static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) +
         payload;
}

// The explicit length of 6 keeps the two NULs, which a plain C string would lose. Cases pass a
// `head` of 5 or 7 bytes to shift the TIFF data off offset 6, where the probe then finds no 42.
std::string app1(const std::string& tiff,
                 const std::string& head = std::string("Exif\0\0", 6)) {
  return segment(0xE1, head + tiff);
}

// `fast` is not simply `applied == 1`: the probe may refuse a picture that OpenCV leaves unturned,
// as in the unreadable Make case. There its walk passes over the Make entry and finds the 6 behind
// it.
struct ExifCase {
  std::string what;
  std::string after_soi;   // segments inserted after SOI
  std::string before_sos;  // and before the first scan
  int applied;             // the orientation cv::imread applies (1: none)
  bool fast;               // the fast path decodes it
};

// Offsets in the hand-built cases count from the start of the TIFF data. A one-entry IFD0 at 8
// takes 2 + 12 + 4 bytes, so the next directory starts at 26, the number those cases write as its
// offset. Each `what` must identify its case, as it is what a failure prints.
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
  // Every orientation that turns or flips the picture must be applied and must keep it off the
  // fast path.
  for (unsigned o = 2; o <= 8; ++o) {
    c.push_back({"orientation " + std::to_string(o), app1(orientation(o)), "",
                 static_cast<int>(o), false});
  }
  return c;
}

// The picture as OpenCV turns or flips it for an EXIF orientation.
cv::Mat oriented(const cv::Mat& m, int orientation) {
  cv::Mat out;
  // Flip code 1 mirrors left to right, 0 top to bottom and -1 both ways, which is a half turn.
  // Orientations 5 to 8 also swap width and height.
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
      // Transposing and then flipping both ways mirrors the picture about its other diagonal; the
      // transpose alone is orientation 5.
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

// Each case is spliced into one and the same JPEG, then checked twice: the table against OpenCV
// itself, and the codec against both. Only the inserted segments differ between cases, so a
// failure points to how they are read.
TEST(CodecTest, ExifOrientationIsReadAsOpenCVReadsIt) {
  testing::TempDir tmp;
  const std::string base = cv_encode(textured(48, 32, 11), ".jpg");
  // The first FF DA is taken as the start of the scan, the point before which `before_sos` goes.
  const std::size_t sos = base.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  for (const ExifCase& c : exif_cases()) {
    // The order is SOI, the case's segments, the encoder's own headers, the late segments and the
    // scan. Inserting right after SOI puts a case's APP1 ahead of the headers the encoder wrote.
    const std::string bytes = base.substr(0, 2) + c.after_soi +
                              base.substr(2, sos - 2) + c.before_sos +
                              base.substr(sos);
    const std::string path = tmp.write("p.jpg", bytes);
    const cv::Mat want = cv::imread(path);
    // The case tells what OpenCV does with it.
    const cv::Mat plain =
        cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    // An empty picture would make the comparisons below meaningless, so a file OpenCV cannot
    // decode stops the test here.
    ASSERT_FALSE(plain.empty()) << c.what;
    // This checks the `applied` column, not the codec. If it fails, the expectation does not match
    // the OpenCV in use.
    EXPECT_TRUE(same_pixels(want, oriented(plain, c.applied))) << c.what;

    // Whichever path is taken, from a file or from memory, the pixels must equal cv::imread's.
    EXPECT_TRUE(same_pixels(read_picture(path), want)) << c.what;
    EXPECT_TRUE(same_pixels(decode_picture(bytes), want)) << c.what;
    // With only TurboJPEG allowed, an empty result is how a refusal shows, so it must agree with
    // `fast`.
    EXPECT_EQ(!read_picture(path, CodecPath::kTurboOnly).empty(), c.fast)
        << c.what;
    int w = 0, h = 0;
    // The size probe must give the same answer as the decoder, since it decides by the same
    // orientation walk.
    EXPECT_EQ(fast_path_size(bytes, &w, &h), c.fast) << c.what;
    for (int set = 0; set < 4; ++set) {
      // The tile positions are laid out on the size after turning, which for orientations 5 to 8
      // has its sides swapped.
      const std::vector<TilePosition> tiles =
          tile_sets(want.cols, want.rows, set);
      std::vector<std::string> jpegs;
      ASSERT_EQ(stream_tiles(bytes, tiles, &jpegs), c.fast) << c.what;
      // A refused stream has no tiles to compare; the refusal itself was the check.
      if (!c.fast) continue;
      for (std::size_t k = 0; k < tiles.size(); ++k) {
        const TilePosition& t = tiles[k];
        // Tile ranges exclude x2 and y2, so their differences are the width and height.
        const cv::Rect r(static_cast<int>(t.x1), static_cast<int>(t.y1),
                         static_cast<int>(t.x2 - t.x1),
                         static_cast<int>(t.y2 - t.y1));
        // The comparison is of the encoded bytes, not of pixels: a streamed tile must be the very
        // JPEG that encoding the same crop of OpenCV's picture gives.
        EXPECT_EQ(jpegs[k], cv_encode(want(r), ".jpg"))
            << c.what << " set " << set << " tile " << r;
      }
    }
  }
}

}  // namespace
}  // namespace morvell::codec_test

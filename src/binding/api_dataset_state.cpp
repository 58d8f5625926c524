/*
 * Turns a DatasetState into one string of bytes and back. state_bytes() appends the values in a
 * fixed order through Writer, and read_state() takes them in the same order through Reader. The
 * bytes carry no field names, so a change to one side needs the same change to the other, and a
 * new kMagic to tell old bytes apart. Counts, scales and the tiles' references are checked during
 * the read, and a bad one ends in ValueError.
 */
#include "binding/api_dataset_state.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "host/errors.h"
#include "tiling/scales.h"

namespace morvell::binding {

namespace {

// Written first, so that other bytes are refused rather than misread.
constexpr char kMagic[] = "morvell.Dataset/3";

class Writer {
 public:
  // The eight bytes as they lie in memory, so the byte order is the machine's own.
  void number(std::int64_t v) {
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  // Length first, then the characters: "voc" takes 8 + 3 = 11 bytes.
  void text(const std::string& s) {
    number(static_cast<std::int64_t>(s.size()));
    out_ += s;
  }
  void real(double v) {
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  // Moves the bytes out, so it is the last call on a Writer.
  std::string done() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  // Keeps a reference, not a copy: the bytes must outlive the Reader.
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  std::int64_t number() {
    std::int64_t v = 0;
    need(sizeof v);
    std::memcpy(&v, bytes_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  double real() {
    double v = 0;
    need(sizeof v);
    std::memcpy(&v, bytes_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  // A count of things each at least `each` bytes long.
  std::size_t count(std::size_t each) {
    const std::int64_t n = number();
    // Dividing the bytes left, rather than multiplying n, cannot overflow. With 80 bytes left and
    // things of at least 40, a count of 2 passes and 3 is refused before a resize() asks for
    // memory.
    if (n < 0 || static_cast<std::uint64_t>(n) >
                     (bytes_.size() - at_) / std::max<std::size_t>(each, 1)) {
      bad();
    }
    return static_cast<std::size_t>(n);
  }
  std::string text() {
    const std::size_t n = count(1);
    std::string s = bytes_.substr(at_, n);
    at_ += n;
    return s;
  }
  bool at_end() const { return at_ == bytes_.size(); }
  [[noreturn]] static void bad() {
    throw ValueError("Dataset: the pickled state is not a Dataset's");
  }

 private:
  void need(std::size_t n) const {
    // at_ never passes the end, so the subtraction cannot wrap below zero.
    if (bytes_.size() - at_ < n) bad();
  }
  const std::string& bytes_;
  std::size_t at_ = 0;
};

}  // namespace

std::string state_bytes(const DatasetState& s) {
  Writer w;
  w.text(kMagic);
  w.text(s.root);
  w.text(s.layout);
  w.number(s.pad_value);
  w.number(s.rgb);
  w.number(s.apply_orientation);
  w.number(static_cast<std::int64_t>(s.classes.size()));
  for (const std::string& c : s.classes) w.text(c);
  w.number(static_cast<std::int64_t>(s.index.scales.size()));
  for (double scale : s.index.scales) w.real(scale);
  // A flag of 0 stands alone; a flag of 1 is followed by two reals.
  w.number(s.index.rescale.has_value());
  if (s.index.rescale) {
    w.real(s.index.rescale->min);
    w.real(s.index.rescale->max);
  }
  w.number(static_cast<std::int64_t>(s.index.samples.size()));
  for (const IndexedSample& p : s.index.samples) {
    w.text(p.name);
    w.text(p.picture_file);
    w.number(p.width);
    w.number(p.height);
    w.number(p.raster);
  }
  w.number(static_cast<std::int64_t>(s.index.tiles.size()));
  for (const IndexedTile& t : s.index.tiles) {
    w.number(static_cast<std::int64_t>(t.sample));
    w.number(t.idx);
    w.number(static_cast<std::int64_t>(t.scale));
    for (std::int64_t v : {t.rect.x1, t.rect.y1, t.rect.x2, t.rect.y2}) {
      w.number(v);
    }
    w.number(static_cast<std::int64_t>(t.objects.size()));
    for (const KeptObject& o : t.objects) {
      // The braces turn the flag into a 64-bit integer, as the list must hold one type.
      for (std::int64_t v : {o.class_id, o.xmin, o.ymin, o.xmax, o.ymax,
                             std::int64_t{o.difficult}}) {
        w.number(v);
      }
    }
  }
  return w.done();
}

DatasetState read_state(const std::string& bytes) {
  Reader r(bytes);
  if (r.text() != kMagic) Reader::bad();
  DatasetState s;
  s.root = r.text();
  s.layout = r.text();
  s.pad_value = static_cast<int>(r.number());
  s.rgb = r.number() != 0;
  s.apply_orientation = r.number() != 0;
  // Even an empty name takes the 8 bytes of its length.
  s.classes.resize(r.count(8));
  for (std::string& c : s.classes) c = r.text();
  s.index.scales.resize(r.count(8));
  if (s.index.scales.empty()) Reader::bad();
  for (double& scale : s.index.scales) {
    scale = r.real();
    // Written so that NaN, which fails both comparisons, is refused too.
    if (!(scale > 0 && scale < kMaxScale)) Reader::bad();
  }
  if (r.number() != 0) {
    RasterScale rescale;
    rescale.min = r.real();
    rescale.max = r.real();
    if (!(rescale.min < rescale.max)) Reader::bad();
    s.index.rescale = rescale;
  }
  // 40 bytes at least: two text lengths and three numbers, 8 bytes each.
  s.index.samples.resize(r.count(40));
  for (IndexedSample& p : s.index.samples) {
    p.name = r.text();
    p.picture_file = r.text();
    p.width = r.number();
    p.height = r.number();
    p.raster = r.number() != 0;
  }
  // 64 bytes at least: sample, idx, scale, four corners and the object count.
  s.index.tiles.resize(r.count(64));
  for (IndexedTile& t : s.index.tiles) {
    const std::int64_t sample = r.number();
    // A tile names its sample by position, so the samples must have been read before the tiles.
    if (sample < 0 ||
        static_cast<std::size_t>(sample) >= s.index.samples.size()) {
      Reader::bad();
    }
    t.sample = static_cast<std::size_t>(sample);
    t.idx = r.number();
    const std::int64_t scale = r.number();
    if (scale < 0 || static_cast<std::size_t>(scale) >= s.index.scales.size()) {
      Reader::bad();
    }
    t.scale = static_cast<std::size_t>(scale);
    t.rect.x1 = r.number();
    t.rect.y1 = r.number();
    t.rect.x2 = r.number();
    t.rect.y2 = r.number();
    if (t.rect.x2 <= t.rect.x1 || t.rect.y2 <= t.rect.y1) Reader::bad();
    // 48 bytes: the six numbers of an object.
    t.objects.resize(r.count(48));
    for (KeptObject& o : t.objects) {
      o.class_id = r.number();
      o.xmin = r.number();
      o.ymin = r.number();
      o.xmax = r.number();
      o.ymax = r.number();
      o.difficult = r.number() != 0;
    }
  }
  // Bytes left over mean that the two sides disagree on the format.
  if (!r.at_end()) Reader::bad();
  return s;
}

}  // namespace morvell::binding

/*
 * Writes and reads datasets in the COCO JSON layout. The writer streams image and annotation
 * records into two part files, since both lists grow together but must follow each other in the
 * result; finish() then joins them with the categories in a third file and commits that to the
 * target. The reader parses the whole text and goes through categories, images and annotations in
 * that order, because annotations are looked up in the other two. A fault inside one annotation is
 * stored with its image and thrown when coco_sample_boxes() is asked for that sample.
 */
#include "annotation/coco.h"

#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "annotation/json_error.h"
#include "host/errors.h"
#include "host/paths.h"

namespace morvell {

namespace {

// The length of the UTF-8 sequence at text[k], or 0 when it is not one.
std::size_t utf8_length(std::string_view text, std::size_t k) {
  // Plain char may be signed, so bytes are widened through unsigned char; otherwise the range
  // tests below would fail for bytes from 0x80 up.
  const auto b = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char c = b(k);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // Lead bytes c0 and c1 could begin only overlong forms, which is why the range starts at c2 and
  // two-byte sequences need no check at the end. ASCII gives 0 as well, so the caller asks only
  // about bytes from 0x80 up.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes would be read.
  if (k + n > text.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(k + i) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: for c3 a9 the lead gives 3, and 3 * 64 + 0x29 is 0xe9.
    cp = (cp << 6) | (b(k + i) & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

// Errors name the final target and not the part file, whose name would mean nothing to a user.
// Output is buffered, so a full disk may show only at a later flush, which finish() therefore
// checks.
void put(std::FILE* f, std::string_view text, const std::string& target) {
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
    throw OSError(errno ? errno : EIO, target);
  }
}

// A coordinate or area to 1/1000 pixel, without trailing zeros.
std::string json_number(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.3f", v);
  std::string s = b;
  while (s.back() == '0') s.pop_back();
  // The format gives three decimals, so the stripping of zeros stops at the point at the latest:
  // "100.000" becomes "100." and then "100", and "12.500" becomes "12.5".
  if (s.back() == '.') s.pop_back();
  // A tiny negative value such as -0.0001 prints as "-0.000" and is stripped to "-0", which is
  // written as plain 0.
  return s == "-0" ? "0" : s;
}

}  // namespace

// Returns the text with its quotes, as valid JSON for any bytes. Valid UTF-8 passes through
// unescaped.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t k = 0; k < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c >= 0x80) {
      const std::size_t n = utf8_length(text, k);
      if (n == 0) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out.append(text.substr(k, n));
        k += n;
        // The index has already moved past the whole sequence, so the step at the foot of the loop
        // must be skipped.
        continue;
      }
    } else {
      out += static_cast<char>(c);
    }
    ++k;
  }
  out += '"';
  return out;
}

// Opens two part files for the same target. Nothing is written under the target's own name until
// finish() commits.
CocoWriter::CocoWriter(std::string target, ClassList classes)
    : target_(std::move(target)), classes_(std::move(classes)) {
  AtomicWrites::Opened images = writes_.open(target_);
  images_ = images.file;
  images_path_ = std::move(images.path);
  try {
    AtomicWrites::Opened annotations = writes_.open(target_);
    annotations_ = annotations.file;
    annotations_path_ = std::move(annotations.path);
  } catch (const OSError&) {
    // The destructor does not run for an object whose constructor throws, so the first part has to
    // be closed and removed here.
    close_parts();
    throw;
  }
}

// Removes the parts when finish() was not reached or threw. After a successful finish() the
// pointers are null and nothing happens.
CocoWriter::~CocoWriter() { close_parts(); }

void CocoWriter::close_parts() {
  // The pairs hold pointers to the members, so that setting *file to null reaches the member
  // itself; this is what makes a second call harmless.
  for (auto [file, path] : {std::pair{&images_, &images_path_},
                            std::pair{&annotations_, &annotations_path_}}) {
    if (*file != nullptr) {
      std::fclose(*file);
      *file = nullptr;
      ::unlink(path->c_str());
    }
  }
}

// Appends one image and its objects. Image ids and annotation ids each count from 1 over the whole
// dataset, and an image without objects still gets its record.
void CocoWriter::add(const CocoImage& image,
                     const std::vector<KeptObject>& objects) {
  const std::int64_t id = ++image_id_;
  // The separator goes in front of every record but the first, so the list never ends in a comma,
  // however many images follow.
  std::string record =
      std::string(id > 1 ? ",\n" : "") + "{\"id\": " + std::to_string(id) +
      ", \"file_name\": " + json_string(image.file_name) +
      ", \"width\": " + std::to_string(image.width) +
      ", \"height\": " + std::to_string(image.height) +
      ", \"source\": " + json_string(image.source) + ", \"offset\": [" +
      std::to_string(image.x) + ", " + std::to_string(image.y) + "]}";
  put(images_, record, target_);
  for (const KeptObject& o : objects) {
    // The edges are half open: 290 to 300 is 10 wide, with no 1 added.
    const std::int64_t w = o.xmax - o.xmin, h = o.ymax - o.ymin;
    const std::int64_t aid = ++annotation_id_;
    // A segmentation's area is its polygons'; a box's, its own.
    std::string area = std::to_string(w * h), segmentation;
    if (!o.polygons.empty()) {
      // The area is summed over the polygons in double and rounded once, when it is printed.
      double a = 0;
      segmentation = ", \"segmentation\": [";
      for (std::size_t p = 0; p < o.polygons.size(); ++p) {
        a += polygon_area(o.polygons[p]);
        segmentation += p > 0 ? ", [" : "[";
        for (std::size_t k = 0; k < o.polygons[p].size(); ++k) {
          segmentation += (k > 0 ? ", " : "") + json_number(o.polygons[p][k]);
        }
        segmentation += "]";
      }
      segmentation += "]";
      area = json_number(a);
    }
    // Class indexes count from 0 and category ids from 1, so class 0 is written as 1. finish()
    // numbers the categories the same way, and the two must change together.
    record = std::string(aid > 1 ? ",\n" : "") +
             "{\"id\": " + std::to_string(aid) +
             ", \"image_id\": " + std::to_string(id) +
             ", \"category_id\": " + std::to_string(o.class_id + 1) +
             ", \"bbox\": [" + std::to_string(o.xmin) + ", " +
             std::to_string(o.ymin) + ", " + std::to_string(w) + ", " +
             std::to_string(h) + "], \"area\": " + area + segmentation +
             ", \"iscrowd\": 0}";
    put(annotations_, record, target_);
  }
}

// Call it once, after the last add(): on success the parts are closed and removed. If it throws,
// they stay until the destructor.
void CocoWriter::finish() {
  // The parts are read back below through new streams opened by path, which would miss whatever
  // still sits in these buffers.
  for (std::FILE* f : {images_, annotations_}) {
    if (std::fflush(f) != 0) throw OSError(errno ? errno : EIO, target_);
  }
  const std::string head = "{\"images\": [\n";
  AtomicWrites::Opened whole = writes_.open(target_);
  const std::string& out_path = whole.path;
  std::FILE* out = whole.file;
  try {
    put(out, head, target_);
    // Each tail closes the list just copied and opens the next one, so the order of the pairs
    // fixes the order of the lists in the file.
    for (auto [path, tail] :
         {std::pair{&images_path_, "\n],\n\"annotations\": [\n"},
          std::pair{&annotations_path_, "\n],\n\"categories\": [\n"}}) {
      std::FILE* in = std::fopen(path->c_str(), "rb");
      if (in == nullptr) throw OSError(errno, target_);
      char buffer[1 << 16];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        put(out, std::string_view(buffer, n), target_);
      }
      // A read that returns 0 means either the end or an error. The flag has to be taken before
      // the stream is closed, and without it a failed read would pass for a short file.
      const bool failed = std::ferror(in) != 0;
      std::fclose(in);
      if (failed) throw OSError(EIO, target_);
      put(out, tail, target_);
    }
    for (std::size_t k = 0; k < classes_.size(); ++k) {
      put(out,
          std::string(k > 0 ? ",\n" : "") +
              "{\"id\": " + std::to_string(k + 1) +
              ", \"name\": " + json_string(classes_.names()[k]) + "}",
          target_);
    }
    put(out, "\n]}\n", target_);
    // Flushed inside the try block, so a late write error still goes through the cleanup below.
    if (std::fflush(out) != 0) throw OSError(errno ? errno : EIO, target_);
  } catch (...) {
    std::fclose(out);
    ::unlink(out_path.c_str());
    throw;
  }
  // Stands outside the try block because a stream is gone after fclose() even when that fails; the
  // handler above would close it a second time.
  if (std::fclose(out) != 0) {
    ::unlink(out_path.c_str());
    throw OSError(errno ? errno : EIO, target_);
  }
  // Reached only when every byte was written and the file closed, so a failure earlier leaves the
  // target as it was.
  AtomicWrites::commit(out_path, target_);
  close_parts();
}

}  // namespace morvell

// --- reading -----------------------------------------------------------------

namespace morvell {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Typed access to one JSON value. Its path, for messages, is made only
// when one is needed: from the parent's, a key or an index.
class Field {
 public:
  // The root value. The source name is held by pointer and must outlive this Field and those made
  // from it.
  Field(const std::string& source, element e) : source_(&source), e_(e) {}
  // A child is named by its key, or by its index when the key is null. The key is not copied, so
  // it has to be a literal or otherwise outlive the Field.
  Field(const Field* parent, const char* key, std::size_t index, element e)
      : source_(parent->source_),
        parent_(parent),
        key_(key),
        index_(index),
        e_(e) {}

  // Built by walking up to the root, for example "$.annotations[3].bbox[2]". No string is made for
  // values that turn out well.
  std::string path() const {
    if (parent_ == nullptr) return "$";
    return parent_->path() + (key_ != nullptr
                                  ? std::string(".") + key_
                                  : "[" + std::to_string(index_) + "]");
  }
  element value() const { return e_; }

  [[noreturn]] void fail(const std::string& what) const {
    throw ValueError(*source_ + ": " + path() + ": " + what);
  }

  bool has(const char* key) const {
    element v;
    // A simdjson lookup returns an error code that is zero on success, hence the negation. A key
    // whose value is null counts as present.
    return e_.is_object() && !e_[key].get(v);
  }
  // The field `key`; a Field refers to its parent, which must outlive it.
  Field at(const char* key) const {
    if (!e_.is_object()) fail("is not an object");
    element v;
    if (e_[key].get(v)) fail(std::string("has no \"") + key + "\"");
    return Field(this, key, 0, v);
  }
  simdjson::dom::array list() const {
    simdjson::dom::array a;
    if (e_.get_array().get(a)) fail("is not a list");
    return a;
  }
  // Also accepts a whole number written as a fraction, so 3.0 reads as 3 while 1.5 fails. The
  // bound of 9e15 lies just under 2^53, below which a double holds every whole number exactly.
  std::int64_t integer() const {
    std::int64_t v;
    if (!e_.get_int64().get(v)) return v;
    double d;
    if (!e_.get_double().get(d) && std::isfinite(d) && d == std::floor(d) &&
        std::abs(d) < 9e15) {
      return static_cast<std::int64_t>(d);
    }
    fail("is not a whole number: " + simdjson::to_string(e_));
  }
  double number() const {
    double v;
    if (e_.get_double().get(v)) {
      fail("is not a number: " + simdjson::to_string(e_));
    }
    return v;
  }
  // The view points into the parser's storage, so text that is kept has to be copied into a
  // string.
  std::string_view text() const {
    std::string_view v;
    if (e_.get_string().get(v)) {
      fail("is not a string: " + simdjson::to_string(e_));
    }
    return v;
  }

 private:
  const std::string* source_;
  const Field* parent_ = nullptr;
  const char* key_ = nullptr;
  std::size_t index_ = 0;
  element e_;
};

// Calls visit(item) for each item of the list `f`, its Field made in turn.
template <typename Visit>
void for_each_item(const Field& f, Visit&& visit) {
  // The Field passed to visit is a temporary. Fields made from it may be used during the call but
  // not kept after it.
  std::size_t k = 0;
  for (element v : f.list()) visit(Field(&f, nullptr, k++, v));
}

// A file_name must stay inside the dataset, as names-file entries must, and
// on one line.
void check_file_name(const Field& f, std::string_view name_view) {
  const std::string name(name_view);
  if (name.empty()) f.fail("is empty");
  if (name.find('\0') != std::string::npos) f.fail("holds a NUL byte");
  if (name.find_first_of("\r\n") != std::string::npos) {
    f.fail(python_repr(name) +
           " holds a line end, which a sample name cannot hold (the list "
           "and the manifest give one name a line)");
  }
  if (name.front() == '/') {
    f.fail(python_repr(name) + " is an absolute path outside the dataset");
  }
  // Compares whole components, so "a/../b" is refused while "a..b" and "..a/b" pass. A trailing
  // slash leaves start equal to the size, which is still a valid position for an empty last
  // component.
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) {
      f.fail(python_repr(name) +
             " has a '..' component and leaves the dataset");
    }
    start = end + 1;
  }
}

}  // namespace

// Faults in the categories, the images or an annotation's id and image_id fail the whole file at
// once; others wait with their image.
std::shared_ptr<const CocoDataset> read_coco(const std::string& path,
                                             bool skip_crowd) {
  auto dataset = std::make_shared<CocoDataset>();
  dataset->source = path;
  // Read with room for simdjson's padding, so that the text is not copied.
  std::string text;
  // The size is only a hint for reserving memory. When stat() fails or the path is no regular
  // file, reading goes ahead without it.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    text.reserve(static_cast<std::size_t>(st.st_size) + 1 +
                 simdjson::SIMDJSON_PADDING);
  }
  read_file_into(path, &text);
  // The elements refer to memory this parser owns, so it has to live until the last of them is
  // read. What goes into the dataset is copied.
  simdjson::dom::parser parser;
  element root;
  // simdjson reads some bytes past the end of its input. With enough spare capacity the text is
  // parsed in place, and false tells the parser not to copy it; otherwise a padded copy is made.
  const auto parsed =
      text.capacity() >= text.size() + simdjson::SIMDJSON_PADDING
          ? parser.parse(text.data(), text.size(), false)
          : parser.parse(simdjson::padded_string(text));
  if (const auto error = parsed.get(root)) {
    throw_invalid_json(text, path, simdjson::error_message(error),
                       OtherCause::kLeftOut);
  }
  const Field top(path, root);

  // Categories in id order.
  std::map<std::int64_t, std::string> categories;
  std::map<std::int64_t, std::size_t> places;  // in "categories"
  if (top.has("categories")) {
    const Field list = top.at("categories");
    for_each_item(list, [&](const Field& c) {
      const Field id = c.at("id");
      const std::int64_t v = id.integer();
      if (!categories.emplace(v, std::string(c.at("name").text())).second) {
        id.fail("duplicate id " + std::to_string(v));
      }
      // The size is taken before the insertion, so the first category gets place 0.
      places.emplace(v, places.size());
    });
  }
  std::vector<std::string> names;
  // Both maps run in id order, so names and places line up. If the file lists id 7 and then id 3,
  // the names are those of 3 and 7 and the places are 1 and 0.
  for (const auto& [id, name] : categories) names.push_back(name);
  for (const auto& [id, place] : places) {
    dataset->category_places.push_back(place);
  }
  dataset->classes = ClassList(std::move(names), path);

  std::unordered_map<std::int64_t, std::size_t> image_of;
  // The images are required, whereas a file without categories or annotations is accepted.
  const Field images = top.at("images");
  for_each_item(images, [&](const Field& im) {
    const Field id = im.at("id");
    const std::int64_t v = id.integer();
    const Field file = im.at("file_name");
    CocoDataset::Image image;
    image.file_name = std::string(file.text());
    check_file_name(file, image.file_name);
    // A sample is the file name without its extension, so "a/1.jpg" and "a/1.png" collide and the
    // second one is refused below.
    const std::string sample = path_splitext(image.file_name).first;
    // The current size is the index this image will have once it is pushed at the end of the
    // visit.
    if (!image_of.emplace(v, dataset->images.size()).second) {
      id.fail("duplicate id " + std::to_string(v));
    }
    if (!dataset->by_sample.emplace(sample, dataset->images.size()).second) {
      file.fail("a second image of sample " + python_repr(sample));
    }
    dataset->images.push_back(std::move(image));
  });

  std::unordered_set<std::int64_t> annotation_ids;
  if (top.has("annotations")) {
    const Field list = top.at("annotations");
    std::size_t position = 0, next_position = 0;
    for_each_item(list, [&](const Field& a) {
      // Advanced first, because the visit can end early for a skipped crowd or a stored error, and
      // positions must still match the file.
      position = next_position++;
      // One walk over the fields: a file holds millions of these.
      simdjson::dom::object obj;
      if (a.value().get_object().get(obj)) a.fail("is not an object");
      // These stay unset until their key is met, so each may be read only after its flag was
      // checked.
      element id_v, image_v, category_v, bbox_v, crowd_v, segmentation_v;
      bool has_id = false, has_image = false, has_category = false,
           has_bbox = false, has_crowd = false, has_segmentation = false;
      for (const auto field : obj) {
        const std::string_view key = field.key;
        if (key == "id") {
          id_v = field.value, has_id = true;
        } else if (key == "image_id") {
          image_v = field.value, has_image = true;
        } else if (key == "category_id") {
          category_v = field.value, has_category = true;
        } else if (key == "bbox") {
          bbox_v = field.value, has_bbox = true;
        } else if (key == "iscrowd") {
          crowd_v = field.value, has_crowd = true;
        } else if (key == "segmentation") {
          segmentation_v = field.value, has_segmentation = true;
        }
      }
      // The key is known to be absent, so at() throws here with the usual message.
      if (!has_id) a.at("id");  // fails with the path
      const Field id(&a, "id", 0, id_v);
      const std::int64_t v = id.integer();
      if (!annotation_ids.insert(v).second) {
        id.fail("duplicate id " + std::to_string(v));
      }
      if (!has_image) a.at("image_id");
      const Field image_field(&a, "image_id", 0, image_v);
      const std::int64_t image_id = image_field.integer();
      const auto im = image_of.find(image_id);
      if (im == image_of.end()) {
        image_field.fail("no image has id " + std::to_string(image_id));
      }
      CocoDataset::Image& image = dataset->images[im->second];
      // From here on the image is known, so a ValueError is stored with it and the rest of the
      // file is still read.
      try {
        const bool crowd =
            has_crowd && Field(&a, "iscrowd", 0, crowd_v).integer() != 0;
        // An object in this place is a run-length mask, while a list holds polygons. An empty list
        // leaves no polygons, and the annotation is then a plain box.
        const bool rle = has_segmentation && segmentation_v.is_object();
        std::vector<Polygon> polygons;
        if (has_segmentation && !rle) {
          const Field seg(&a, "segmentation", 0, segmentation_v);
          for_each_item(seg, [&](const Field& p) {
            Polygon polygon;
            for_each_item(p, [&](const Field& x) {
              polygon.push_back(x.number());
              if (!std::isfinite(polygon.back())) x.fail("is not finite");
            });
            // Three points need six numbers, and an odd count would leave an x without its y.
            if (polygon.size() < 6 || polygon.size() % 2 != 0) {
              p.fail("is not a polygon [x1, y1, x2, y2, x3, y3, ...]");
            }
            polygons.push_back(std::move(polygon));
          });
        }
        if (crowd || rle) {
          // Leaves the visit for this annotation only. It has been checked for its id and image by
          // now but adds no object.
          if (skip_crowd) return;
          a.fail(std::string(crowd ? "iscrowd 1" : "an RLE mask") +
                 " cannot be tiled (--skip-crowd drops it)");
        }
        if (!has_category) a.at("category_id");
        const Field category_field(&a, "category_id", 0, category_v);
        const std::int64_t category = category_field.integer();
        const auto c = categories.find(category);
        if (c == categories.end()) {
          category_field.fail("no category has id " + std::to_string(category));
        }
        if (!has_bbox) a.at("bbox");
        const Field bbox(&a, "bbox", 0, bbox_v);
        double v4[4];
        std::size_t n = 0;
        for_each_item(bbox, [&](const Field& x) {
          // Numbers after the fourth are counted but not stored, so a longer list cannot overrun
          // the array and is refused by the count below.
          if (n < 4) v4[n] = x.number();
          if (n < 4 && !std::isfinite(v4[n])) x.fail("is not finite");
          ++n;
        });
        if (n != 4) bbox.fail("is not [x, y, w, h]");
        if (v4[2] < 0 || v4[3] < 0) {
          bbox.fail("has a negative size: " +
                    simdjson::to_string(bbox.value()));
        }
        BoxSet::Object o;
        // The file gives a corner and a size, a Box holds edges: [10, 20, 30, 40] becomes 10, 20,
        // 40, 60. A size of 0 gets this far, a negative one does not.
        o.box = Box{v4[0], v4[1], v4[0] + v4[2], v4[1] + v4[3]};
        o.class_name = c->second;
        o.polygons = std::move(polygons);
        image.objects.push_back(std::move(o));
        // Runs parallel to objects: entry k is the place in the file of object k, so the two must
        // grow together.
        image.positions.push_back(position);
      } catch (const ValueError&) {
        // Keeps the first error of an image, in file order. Later ones would replace the message a
        // user should see first.
        if (!image.error) image.error = std::current_exception();
      }
    });
  }
  return dataset;
}

// Here `name` is the file name without its extension, as the reader indexed it. The dataset is not
// changed; the objects are copied for each call.
BoxSet coco_sample_boxes(const CocoDataset& dataset, const std::string& name) {
  const auto it = dataset.by_sample.find(name);
  if (it == dataset.by_sample.end()) {
    throw ValueError(dataset.source + ": no image of sample " +
                     python_repr(name));
  }
  const CocoDataset::Image& image = dataset.images[it->second];
  // Thrown before any box is handed out, so a sample with one bad annotation gives no partial
  // result. Each further request throws again.
  if (image.error) std::rethrow_exception(image.error);
  // Labels are made here, per sample in the pass, not for every
  // annotation of a file at set-up.
  std::vector<BoxSet::Object> objects = image.objects;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    // Takes the form of the paths in the reader's messages, counted from 0: the sixth annotation
    // of the file is "$.annotations[5]", wherever it stands within its image.
    objects[k].label =
        "$.annotations[" + std::to_string(image.positions[k]) + "]";
  }
  return BoxSet(dataset.source, std::move(objects));
}

}  // namespace morvell

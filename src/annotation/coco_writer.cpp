/*
 * Builds a COCO JSON file in pieces, since image and annotation records arrive together but belong
 * in two separate arrays. add() appends records to two part files and counts their bytes in now_,
 * while last_ keeps the state before the newest call so that withdraw_last() can cut both parts
 * back to it. finish() joins header, parts and categories in a third file and commits that to the
 * target. close_parts() then removes the parts, so add() must not follow a finish() that
 * succeeded.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "annotation/coco.h"
#include "host/errors.h"
#include "host/numbers.h"
#include "host/paths.h"

namespace morvell {

namespace {

// The length of the UTF-8 sequence at text[k], or 0 when it is not one.
std::size_t utf8_length(std::string_view text, std::size_t k) {
  const auto b = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  // k must be below text.size(), since the lead byte is read before the bounds check. For e2 82 ac
  // the lead gives n = 3 and cp = 2, and the two continuation bytes turn that into 0x82 and then
  // 0x20ac.
  const unsigned char c = b(k);
  std::size_t n = 0;
  std::uint32_t cp = 0;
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
  if (k + n > text.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(k + i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(k + i) & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

void put(std::FILE* f, std::string_view text, const std::string& target) {
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
    throw OSError(errno ? errno : EIO, target);
  }
}

}  // namespace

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

CocoWriter::CocoWriter(std::string target, ClassList classes, CocoInfo info)
    : target_(std::move(target)),
      classes_(std::move(classes)),
      info_(std::move(info)) {
  AtomicWrites::Opened images = writes_.open(target_);
  images_ = images.file;
  images_path_ = std::move(images.path);
  // The destructor does not run for an object whose constructor throws, so the first part has to
  // be removed here.
  try {
    AtomicWrites::Opened annotations = writes_.open(target_);
    annotations_ = annotations.file;
    annotations_path_ = std::move(annotations.path);
  } catch (const OSError&) {
    close_parts();
    throw;
  }
}

CocoWriter::~CocoWriter() { close_parts(); }

void CocoWriter::close_parts() {
  for (auto [file, path] : {std::pair{&images_, &images_path_},
                            std::pair{&annotations_, &annotations_path_}}) {
    // A closed part's pointer is null, so a second call, such as the destructor's after finish(),
    // passes over it.
    if (*file != nullptr) {
      std::fclose(*file);
      *file = nullptr;
      ::unlink(path->c_str());
    }
  }
}

void CocoWriter::add(const CocoImage& image,
                     const std::vector<KeptObject>& objects) {
  // add_records() advances only the byte counts in now_, so the ids come from the running
  // counters.
  last_ = now_;
  last_.image_id = image_id_;
  last_.annotation_id = annotation_id_;
  try {
    add_records(image, objects);
  } catch (const OSError&) {
    try {
      // The caller gets the first error; if the withdrawal fails too, broken_ remembers it and
      // finish() refuses.
      withdraw_last();
    } catch (const OSError&) {
    }
    throw;
  }
}

void CocoWriter::withdraw_last() {
  // With the counters back, the next record reuses the withdrawn id and its separator stays right:
  // after image 1 is withdrawn, the next one is id 1 again and takes no comma.
  image_id_ = last_.image_id;
  annotation_id_ = last_.annotation_id;
  for (auto [file, at] : {std::pair{images_, last_.images},
                          std::pair{annotations_, last_.annotations}}) {
    // Flushing comes first, or bytes still buffered would land in the file after the cut. The seek
    // brings the stream's position back to the new end, so that the next record leaves no gap.
    if (std::fflush(file) != 0 || ::ftruncate(::fileno(file), at) != 0 ||
        std::fseek(file, at, SEEK_SET) != 0) {
      broken_ = true;
      throw OSError(errno ? errno : EIO, target_);
    }
  }
  now_ = last_;
}

void CocoWriter::add_records(const CocoImage& image,
                             const std::vector<KeptObject>& objects) {
  const std::int64_t id = ++image_id_;
  std::string record =
      std::string(id > 1 ? ",\n" : "") + "{\"id\": " + std::to_string(id) +
      ", \"file_name\": " + json_string(image.file_name) +
      ", \"width\": " + std::to_string(image.width) +
      ", \"height\": " + std::to_string(image.height) +
      ", \"source\": " + json_string(image.source) + ", \"offset\": [" +
      std::to_string(image.x) + ", " + std::to_string(image.y) + "]}";
  put(images_, record, target_);
  now_.images += static_cast<long>(record.size());
  for (const KeptObject& o : objects) {
    // A box from (10, 20) to (50, 40) gives w = 40 and h = 20, hence bbox [10, 20, 40, 20] and
    // area 800.
    const std::int64_t w = o.xmax - o.xmin, h = o.ymax - o.ymin;
    const std::int64_t aid = ++annotation_id_;
    // A segmentation's area is its polygons'; a box's, its own. A box has
    // no segmentation, but a difficult one has its box's corners: what
    // COCO evaluation ignores is the crowd's region.
    std::string area = std::to_string(w * h), segmentation = "[";
    // Polygons win over the box's corners even for a difficult object, which still gets iscrowd 1.
    if (!o.polygons.empty()) {
      double a = 0;
      for (std::size_t p = 0; p < o.polygons.size(); ++p) {
        a += polygon_area(o.polygons[p]);
        segmentation += p > 0 ? ", [" : "[";
        for (std::size_t k = 0; k < o.polygons[p].size(); ++k) {
          segmentation +=
              (k > 0 ? ", " : "") + thousandths_text(o.polygons[p][k]);
        }
        segmentation += "]";
      }
      area = thousandths_text(a);
    } else if (o.difficult) {
      const std::string x1 = std::to_string(o.xmin),
                        y1 = std::to_string(o.ymin),
                        x2 = std::to_string(o.xmax),
                        y2 = std::to_string(o.ymax);
      segmentation += "[" + x1 + ", " + y1 + ", " + x2 + ", " + y1 + ", " + x2 +
                      ", " + y2 + ", " + x1 + ", " + y2 + "]";
    }
    segmentation += "]";
    record = std::string(aid > 1 ? ",\n" : "") +
             "{\"id\": " + std::to_string(aid) +
             ", \"image_id\": " + std::to_string(id) +
             ", \"category_id\": " + std::to_string(o.class_id + 1) +
             ", \"bbox\": [" + std::to_string(o.xmin) + ", " +
             std::to_string(o.ymin) + ", " + std::to_string(w) + ", " +
             std::to_string(h) + "], \"area\": " + area +
             ", \"segmentation\": " + segmentation +
             ", \"iscrowd\": " + (o.difficult ? "1" : "0") + "}";
    put(annotations_, record, target_);
    now_.annotations += static_cast<long>(record.size());
  }
}

void CocoWriter::finish() {
  if (broken_) throw OSError(EIO, target_);
  // The parts are read back below through streams of their own, which see only what has been
  // flushed.
  for (std::FILE* f : {images_, annotations_}) {
    if (std::fflush(f) != 0) throw OSError(errno ? errno : EIO, target_);
  }
  std::string head =
      "{\"info\": {\"description\": \"tiles cut by morvell\", "
      "\"version\": " +
      json_string(info_.version) + ", \"recipe\": [";
  for (std::size_t k = 0; k < info_.recipe.size(); ++k) {
    head += (k > 0 ? ", " : "") + json_string(info_.recipe[k]);
  }
  head += "], \"splits\": " +
          (info_.splits > 0 ? std::to_string(info_.splits) : "null") +
          "},\n\"licenses\": [],\n\"images\": [\n";
  AtomicWrites::Opened whole = writes_.open(target_);
  const std::string& out_path = whole.path;
  std::FILE* out = whole.file;
  try {
    put(out, head, target_);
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
      // fread() gives 0 at the end and on an error alike, and ferror() has to be asked before the
      // stream is closed.
      const bool failed = std::ferror(in) != 0;
      std::fclose(in);
      if (failed) throw OSError(EIO, target_);
      put(out, tail, target_);
    }
    for (std::size_t k = 0; k < classes_.size(); ++k) {
      // The id is the class index plus 1, matching the category_id that add_records() writes.
      put(out,
          std::string(k > 0 ? ",\n" : "") +
              "{\"id\": " + std::to_string(k + 1) +
              ", \"name\": " + json_string(classes_.names()[k]) + "}",
          target_);
    }
    put(out, "\n]}\n", target_);
    if (std::fflush(out) != 0) throw OSError(errno ? errno : EIO, target_);
  } catch (...) {
    std::fclose(out);
    ::unlink(out_path.c_str());
    throw;
  }
  // This stands outside the try because fclose() ends the stream even when it fails, and the
  // handler would close it again.
  if (std::fclose(out) != 0) {
    ::unlink(out_path.c_str());
    throw OSError(errno ? errno : EIO, target_);
  }
  AtomicWrites::commit(out_path, target_);
  close_parts();
}

}  // namespace morvell

// The codec floor of a run: what libjpeg-turbo alone costs for the tiles a
// morvell run wrote. Each picture is read and decoded once with TurboJPEG
// (one call into a buffer kept from picture to picture; OpenCV for what
// TurboJPEG does not read, such as PNG bytes under .jpg), and exactly the
// tiles the run's manifest lists are encoded from it, with the settings
// that give OpenCV's bytes (BGR, 4:2:0, the run's quality, the accurate
// DCT) into a buffer kept likewise, and written, each straight to its
// file. No annotation is read or written and nothing is staged.
//
//   morvell_codec_floor IN_DIR MANIFEST OUT_DIR [--ext .jpg]
//
// Pictures are IN_DIR/JPEGImages/SAMPLE.jpg (the ext given); tiles are
// written as OUT_DIR/TILE.jpg, so that they can be compared with the run's.
// The manifest's rows are taken in their order, a sample's rows together
// (as a run writes them); the quality and pad value come from its comment
// lines. Prints the pictures, the tiles and the time.
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

namespace {

struct Tile {
  std::string name;
  long x1, y1, x2, y2;
};

struct Sample {
  std::string name;
  std::vector<Tile> tiles;
};

// The fields of one CSV line; a field in double quotes may hold commas and
// doubled quotes.
std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t k = 0; k < line.size(); ++k) {
    const char c = line[k];
    if (quoted) {
      if (c == '"' && k + 1 < line.size() && line[k + 1] == '"') {
        fields.back() += '"';
        ++k;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c != '\r') {
      fields.back() += c;
    }
  }
  return fields;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "morvell_codec_floor: %s\n", what.c_str());
  std::exit(1);
}

// The manifest's samples in write order, its quality and its pad value.
std::vector<Sample> read_manifest(const std::string& path, int* quality,
                                  int* pad_value) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path);
  std::vector<Sample> samples;
  std::map<std::string, std::size_t> column;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# --quality ", 0) == 0) *quality = std::atoi(&line[12]);
    if (line.rfind("# --pad-value ", 0) == 0) {
      *pad_value = std::atoi(&line[14]);
    }
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = csv_fields(line);
    if (column.empty()) {
      for (std::size_t k = 0; k < f.size(); ++k) column[f[k]] = k;
      for (const char* need : {"tile", "sample", "x1", "y1", "x2", "y2"}) {
        if (column.count(need) == 0) fail(path + " has no column " + need);
      }
      continue;
    }
    const auto at = [&](const char* name) { return f.at(column.at(name)); };
    Tile t{at("tile"), std::atol(at("x1").c_str()), std::atol(at("y1").c_str()),
           std::atol(at("x2").c_str()), std::atol(at("y2").c_str())};
    if (samples.empty() || samples.back().name != at("sample")) {
      samples.push_back({at("sample"), {}});
    }
    samples.back().tiles.push_back(std::move(t));
  }
  return samples;
}

// The file's bytes into *out, whose storage is kept; false when it cannot
// be read.
bool read_into(const std::string& path, std::vector<unsigned char>* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  bool ok = size >= 0 && ::lseek(fd, 0, SEEK_SET) == 0;
  if (ok) out->resize(static_cast<std::size_t>(size));
  for (std::size_t got = 0; ok && got < out->size();) {
    const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    ok = n > 0;
    if (ok) got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

bool write_file(const std::string& path, const unsigned char* data,
                std::size_t size) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t put = 0; ok && put < size;) {
    const ssize_t n = ::write(fd, data + put, size - put);
    ok = n > 0;
    if (ok) put += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 6 && std::strcmp(argv[4], "--ext") == 0)) {
    std::fprintf(stderr, "usage: %s IN_DIR MANIFEST OUT_DIR [--ext .jpg]\n",
                 argv[0]);
    return 2;
  }
  const std::string in_dir = argv[1], out_dir = argv[3];
  const std::string ext = argc == 6 ? argv[5] : ".jpg";
  int quality = 95, pad_value = 0;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Sample> samples =
      read_manifest(argv[2], &quality, &pad_value);
  tjhandle decoder = tjInitDecompress();
  tjhandle encoder = tjInitCompress();
  if (decoder == nullptr || encoder == nullptr) fail("no TurboJPEG handle");
  std::vector<unsigned char> file, pixels, padded, jpeg;
  std::size_t tiles = 0, by_opencv = 0;
  for (const Sample& s : samples) {
    const std::string path = in_dir + "/JPEGImages/" + s.name + ext;
    if (!read_into(path, &file)) fail("cannot read " + path);
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    const unsigned char* data = pixels.data();
    std::size_t pitch = 0;
    cv::Mat decoded;  // what OpenCV decodes, where TurboJPEG does not
    bool turbo = tjDecompressHeader3(decoder, file.data(), file.size(), &w, &h,
                                     &subsamp, &colorspace) == 0 &&
                 colorspace != TJCS_CMYK && colorspace != TJCS_YCCK;
    if (turbo) {
      pitch = static_cast<std::size_t>(w) * 3;
      if (pixels.size() < pitch * static_cast<std::size_t>(h)) {
        pixels.resize(pitch * static_cast<std::size_t>(h));
      }
      // A damaged picture decodes with a warning, as OpenCV reads it.
      turbo = tjDecompress2(decoder, file.data(), file.size(), pixels.data(), w,
                            0, h, TJPF_BGR, 0) == 0 ||
              tjGetErrorCode(decoder) == TJERR_WARNING;
      data = pixels.data();
    }
    if (!turbo) {
      decoded = cv::imdecode(
          cv::Mat(1, static_cast<int>(file.size()), CV_8U, file.data()),
          cv::IMREAD_COLOR);
      if (decoded.empty()) fail("cannot decode " + path);
      ++by_opencv;
      w = decoded.cols;
      h = decoded.rows;
      data = decoded.data;
      pitch = decoded.step[0];
    }
    for (const Tile& t : s.tiles) {
      const long tw = t.x2 - t.x1, th = t.y2 - t.y1;
      const unsigned char* from = data + t.y1 * pitch + t.x1 * 3;
      std::size_t from_pitch = pitch;
      if (t.x2 > w || t.y2 > h) {  // past an edge: padded
        const std::size_t row = static_cast<std::size_t>(tw) * 3;
        padded.assign(row * static_cast<std::size_t>(th),
                      static_cast<unsigned char>(pad_value));
        const long in_w = std::min<long>(t.x2, w) - t.x1;
        for (long y = t.y1; y < std::min<long>(t.y2, h); ++y) {
          std::memcpy(&padded[(y - t.y1) * row], data + y * pitch + t.x1 * 3,
                      static_cast<std::size_t>(in_w) * 3);
        }
        from = padded.data();
        from_pitch = row;
      }
      jpeg.resize(
          tjBufSize(static_cast<int>(tw), static_cast<int>(th), TJSAMP_420));
      unsigned char* out = jpeg.data();
      unsigned long size = 0;
      if (tjCompress2(encoder, from, static_cast<int>(tw),
                      static_cast<int>(from_pitch), static_cast<int>(th),
                      TJPF_BGR, &out, &size, TJSAMP_420, quality,
                      TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC) != 0) {
        fail("cannot encode " + t.name + ": " + tjGetErrorStr2(encoder));
      }
      if (!write_file(out_dir + "/" + t.name + ".jpg", out, size)) {
        fail("cannot write " + out_dir + "/" + t.name + ".jpg");
      }
      ++tiles;
    }
  }
  tjDestroy(decoder);
  tjDestroy(encoder);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  std::printf("%zu pictures (%zu by OpenCV), %zu tiles, %.3f s\n",
              samples.size(), by_opencv, tiles, seconds);
  return 0;
}

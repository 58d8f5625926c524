// The one-core codec limit of a dataset: every picture decoded once and
// every tile that the pass would write encoded once, in a tight loop, from
// bytes already in memory. Prints pictures per second.
//
//   morvell_codec_limit IN_DIR SPLITS opencv|imread|fast|stream|stream-all
//                       [NAMES_FILE]
//
// opencv: cv::imdecode + cv::imencode of each tile view; imread: cv::imread
// of the file (OpenCV's file reader, as the host reads a damaged picture)
// + the fast encode of each view; fast: the fast whole-picture decode +
// encode of each view; stream: decode a few rows at a time with the tiles
// encoded from them (what the pass does); stream-all: the same decoding
// every row and column, also those no tile needs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "annotation/clip.h"
#include "annotation/document.h"
#include "codec/codec.h"
#include "host/paths.h"
#include "tiling/grid.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr,
                 "usage: %s IN_DIR SPLITS opencv|imread|fast|stream|stream-all "
                 "[NAMES_FILE]\n",
                 argv[0]);
    return 2;
  }
  const std::string in_dir = argv[1];
  const std::int64_t splits = std::atoll(argv[2]);
  const std::string mode = argv[3];
  const morvell::CodecPath codec = mode == "opencv"
                                       ? morvell::CodecPath::kOpenCV
                                       : morvell::CodecPath::kFast;
  struct Sample {
    std::string path;
    std::string jpeg;
    std::vector<morvell::TilePosition> written;
  };
  std::vector<Sample> samples;
  const std::string xml_dir = morvell::path_join(in_dir, "Annotations");
  std::vector<std::string> entries;
  if (argc == 5) {
    for (const std::string& line : morvell::read_lines(argv[4])) {
      entries.push_back(line.substr(0, line.find_last_not_of("\r\n") + 1));
    }
  } else {
    entries = morvell::list_dir(xml_dir);
  }
  for (const std::string& entry : entries) {
    const std::string name = morvell::path_splitext(entry).first;
    Sample s;
    s.path = morvell::path_join(morvell::path_join(in_dir, "JPEGImages"),
                                name + ".jpg");
    s.jpeg = morvell::read_file(s.path);
    const morvell::Document doc =
        morvell::Document::parse_file(morvell::path_join(xml_dir, entry));
    const morvell::BoxSet boxes(doc);
    const cv::Mat picture = morvell::decode_picture(s.jpeg);
    const morvell::Grid grid(picture.cols, picture.rows, splits);
    for (std::int64_t r = 0; r < grid.side(); ++r) {
      for (std::int64_t c = 0; c < grid.side(); ++c) {
        for (const auto& res : boxes.clip(grid.position(r, c))) {
          if (res.outcome == morvell::Outcome::kKept) {
            s.written.push_back(grid.position(r, c));
            break;
          }
        }
      }
    }
    samples.push_back(std::move(s));
  }

  std::size_t tiles = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> streamed;
  for (const Sample& s : samples) {
    if (mode == "stream" || mode == "stream-all") {
      // What the stream does not take (PNG bytes under .jpg) is decoded
      // whole, as the pass does.
      if (morvell::stream_tiles(s.jpeg, s.written, &streamed,
                                morvell::kDefaultQuality, morvell::kNoPad,
                                mode == "stream")) {
        tiles += s.written.size();
        continue;
      }
    }
    const cv::Mat picture = mode == "imread"
                                ? cv::imread(s.path)
                                : morvell::decode_picture(s.jpeg, codec);
    for (const morvell::TilePosition& p : s.written) {
      std::string jpeg;
      if (!morvell::encode_tile(morvell::tile_view(picture, p), &jpeg, codec)) {
        return 1;
      }
      ++tiles;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  std::printf("%zu pictures, %zu tiles, %.3f s, %.2f pictures/s\n",
              samples.size(), tiles, seconds, samples.size() / seconds);
  return 0;
}

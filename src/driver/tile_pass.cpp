#include "driver/tile_pass.h"

#include <optional>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "annotation/clip.h"
#include "annotation/document.h"
#include "host/errors.h"
#include "host/paths.h"

namespace morvell {

namespace {

// The picture as the host's cv2.imread gives it in its default colour mode;
// an empty Mat stands for the host's None (missing or undecodable file).
cv::Mat read_picture(const std::string& path) {
  try {
    return cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
}

std::string encode_jpeg(const cv::Mat& tile, const std::string& path) {
  std::vector<unsigned char> bytes;
  bool ok = false;
  try {
    ok = cv::imencode(".jpg", tile, bytes);
  } catch (const cv::Exception&) {
    ok = false;
  }
  if (!ok) throw OSError(EIO, path);
  return std::string(bytes.begin(), bytes.end());
}

// The grid rows and columns whose tiles the pass must visit, in index
// order. Tiles without pixels keep no box, so the only thing one can do is
// fail; tiles at the same position fail alike, so only the first tile of
// each distinct position is visited. That keeps a count far beyond the
// picture's size from looping over splits^2 empty tiles.
struct Visit {
  std::int64_t row, col;
};

template <typename F>
void for_each_visited_tile(const Grid& g, F&& f) {
  const std::int64_t n = g.side();
  if (n == 0) return;
  if (g.box_w() == 0 && g.box_h() == 0) {
    f(Visit{0, 0});
  } else if (g.box_w() == 0) {
    for (std::int64_t r = 0; r < n; ++r) f(Visit{r, 0});  // n <= height
  } else if (g.box_h() == 0) {
    for (std::int64_t c = 0; c < n; ++c) f(Visit{0, c});  // n <= width
  } else {
    for (std::int64_t r = 0; r < n; ++r) {
      for (std::int64_t c = 0; c < n; ++c) f(Visit{r, c});
    }
  }
}

void write_tile(const Document& annotation, const cv::Mat& tile,
                const std::string& xml_out_file,
                const std::string& jpg_out_file) {
  const std::string jpeg = encode_jpeg(tile, jpg_out_file);
  annotation.write_file(xml_out_file);
  try {
    write_file(jpg_out_file, jpeg);
  } catch (const OSError&) {
    // No annotation may be left without its picture.
    remove_file(xml_out_file);
    throw;
  }
}

// The tiler's part: an unreadable picture (the host's None) has no shape to
// unpack, and a count of 0 divides by zero. Its errors carry its frame.
Grid cut(const cv::Mat& picture, std::int64_t splits) {
  try {
    if (picture.empty()) throw ValueError("need more than 0 values to unpack");
    return Grid(picture.cols, picture.rows, splits);
  } catch (Error& e) {
    e.add_frame("morvell.split_img");
    throw;
  }
}

void run_sample(const Layout& layout, const std::string& entry,
                const std::function<void()>& poll, PassValues& v) {
  std::tie(v.name, v.ext) = path_splitext(entry);
  v.jpg_in_file = path_join(layout.jpg_in_dir, v.name + ".jpg");
  const cv::Mat picture = read_picture(v.jpg_in_file);
  const Grid grid = cut(picture, layout.splits);
  v.splits_num = 0;

  const std::string xml_in_file =
      path_join(layout.xml_in_dir, v.name + ".xml");
  std::optional<Document> annotation;
  std::optional<BoxSet> boxes;

  for_each_visited_tile(grid, [&](Visit t) {
    poll();
    v.has_tile = true;
    v.idx = grid.index(t.row, t.col);
    v.position = grid.position(t.row, t.col);
    v.xml_in_file = xml_in_file;
    if (!annotation) {
      annotation.emplace(Document::parse_file(xml_in_file));
      boxes.emplace(*annotation);
    }
    const std::vector<ClipResult> results = boxes->clip(v.position);
    bool any_kept = false;
    for (const ClipResult& r : results) any_kept |= r.outcome == Outcome::kKept;
    if (!any_kept) return;

    Document clipped = annotation->copy();
    boxes->apply(clipped, results);
    v.new_name = tile_name(v.name, v.idx);
    v.xml_out_file = path_join(layout.xml_out_dir, v.new_name + ".xml");
    v.jpg_out_file = path_join(layout.jpg_out_dir, v.new_name + ".jpg");
    v.has_written = true;
    write_tile(clipped, tile_view(picture, v.position), v.xml_out_file,
               v.jpg_out_file);
    ++v.splits_num;
  });

  // The last tile in index order is the last one the host would visit.
  if (grid.side() > 0) {
    v.idx = grid.index(grid.side() - 1, grid.side() - 1);
    v.position = grid.position(grid.side() - 1, grid.side() - 1);
  }
}

}  // namespace

void run_tile_pass(const Layout& layout, Console& console,
                   const std::function<void()>& poll, PassValues& values) {
  values.num = static_cast<std::int64_t>(layout.names.size());
  for (std::size_t i = 0; i < layout.names.size(); ++i) {
    poll();
    values.has_sample = true;
    values.i = static_cast<std::int64_t>(i);
    run_sample(layout, layout.names[i], poll, values);
    console.print_line(format_progress(values.i + 1, values.num, values.name,
                                       values.splits_num));
  }
}

}  // namespace morvell

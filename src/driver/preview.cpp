// The preview's drawing (preview.h): the decisions kept for a sample's
// tiles, each box's fate over them, and the picture drawn from them with
// OpenCV, encoded as PNG. The files and the page are preview_set.cpp's.
#include "driver/preview.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "host/errors.h"

namespace morvell {

namespace {

// Okabe and Ito's colour-blind-safe palette, as BGR.
const cv::Scalar kKeptWhole(115, 158, 0);   // bluish green
const cv::Scalar kKeptCut(0, 159, 230);     // orange
const cv::Scalar kDifficult(233, 180, 86);  // sky blue
const cv::Scalar kDropped(167, 121, 204);   // reddish purple
const cv::Scalar kWritten(255, 255, 255);
const cv::Scalar kSkipped(150, 150, 150);
const cv::Scalar kBand(40, 40, 40);
const cv::Scalar kText(235, 235, 235);

constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;

Rect ordered(const Box& b) {
  return {std::min(b.xmin, b.xmax), std::min(b.ymin, b.ymax),
          std::max(b.xmin, b.xmax), std::max(b.ymin, b.ymax)};
}

// A source rectangle in the preview's pixels.
cv::Rect scaled(double x1, double y1, double x2, double y2, double s) {
  const int a = static_cast<int>(std::lround(x1 * s));
  const int b = static_cast<int>(std::lround(y1 * s));
  const int c = static_cast<int>(std::lround(x2 * s));
  const int d = static_cast<int>(std::lround(y2 * s));
  return cv::Rect(cv::Point(a, b),
                  cv::Point(std::max(c, a + 1), std::max(d, b + 1)));
}

// A dashed rectangle: the dropped boxes read apart from the kept ones by
// their line as well as their colour.
void dashed_rectangle(cv::Mat& m, const cv::Rect& r, const cv::Scalar& colour,
                      int thickness) {
  constexpr int kDash = 6, kGap = 4;
  const cv::Point corners[4] = {r.tl(),
                                {r.x + r.width - 1, r.y},
                                {r.x + r.width - 1, r.y + r.height - 1},
                                {r.x, r.y + r.height - 1}};
  for (int k = 0; k < 4; ++k) {
    const cv::Point a = corners[k], b = corners[(k + 1) % 4];
    const double len = std::hypot(b.x - a.x, b.y - a.y);
    if (len < 1) continue;
    for (double t = 0; t < len; t += kDash + kGap) {
      const double u = std::min(len, t + kDash);
      const cv::Point p(a.x + static_cast<int>((b.x - a.x) * t / len),
                        a.y + static_cast<int>((b.y - a.y) * t / len));
      const cv::Point q(a.x + static_cast<int>((b.x - a.x) * u / len),
                        a.y + static_cast<int>((b.y - a.y) * u / len));
      cv::line(m, p, q, colour, thickness, cv::LINE_8);
    }
  }
}

// A label in a dark box with its top-left corner at `at`, kept inside m.
// A label that would cover one in `placed` moves right of it (below it at
// the right edge), so that the indices of tiles whose corners lie close
// together stay readable; the label's box is added to `placed`.
void label(cv::Mat& m, const std::string& text, cv::Point at, double scale,
           const cv::Scalar& colour, std::vector<cv::Rect>& placed) {
  int base = 0;
  const cv::Size size = cv::getTextSize(text, kFont, scale, 1, &base);
  const int w = size.width + 4, h = size.height + base + 4;
  const auto inside = [&](cv::Point p) {
    return cv::Point(std::clamp(p.x, 0, std::max(0, m.cols - w)),
                     std::clamp(p.y, 0, std::max(0, m.rows - h)));
  };
  at = inside(at);
  // Each move passes one placed box, so this ends.
  for (std::size_t moves = 0; moves <= placed.size(); ++moves) {
    const cv::Rect r(at.x, at.y, w, h);
    const auto hit =
        std::find_if(placed.begin(), placed.end(),
                     [&](const cv::Rect& o) { return (o & r).area() > 0; });
    if (hit == placed.end()) break;
    cv::Point next(hit->x + hit->width + 1, at.y);
    if (next.x + w > m.cols) next = cv::Point(at.x, hit->y + hit->height + 1);
    const cv::Point moved = inside(next);
    if (moved == at) break;
    at = moved;
  }
  placed.emplace_back(at.x, at.y, w, h);
  cv::rectangle(m, cv::Rect(at.x, at.y, w, h), cv::Scalar(0, 0, 0), cv::FILLED);
  cv::putText(m, text, cv::Point(at.x + 2, at.y + 2 + size.height), kFont,
              scale, colour, 1, cv::LINE_AA);
}

struct LegendItem {
  std::string text;
  cv::Scalar colour;
  bool dashed, filled, tile;
};

}  // namespace

SampleDecisions::Tile decided_tile(std::int64_t idx,
                                   const TilePosition& position, bool written,
                                   const TilePosition& inside,
                                   const std::vector<ClipResult>& results) {
  SampleDecisions::Tile t{idx, position, written, inside, {}};
  for (std::size_t k = 0; k < results.size(); ++k) {
    const ClipResult& r = results[k];
    if (r.outcome != Outcome::kKept) continue;
    t.kept.push_back(
        SampleDecisions::Kept{k, r.xmin, r.ymin, r.xmax, r.ymax, r.difficult});
  }
  return t;
}

std::vector<BoxFate> box_fates(const SampleDecisions& d) {
  std::vector<BoxFate> fates(d.boxes.size(), BoxFate::kDropped);
  for (const SampleDecisions::Tile& t : d.tiles) {
    for (const SampleDecisions::Kept& r : t.kept) {
      if (r.box >= fates.size()) continue;
      BoxFate f = BoxFate::kKeptWhole;
      if (r.difficult) {
        f = BoxFate::kDifficult;
      } else if (box_is_cut(d.boxes[r.box], t.inside)) {
        f = BoxFate::kKeptCut;
      }
      fates[r.box] = std::min(fates[r.box], f);  // the enum runs best first
    }
  }
  return fates;
}

cv::Scalar fate_colour(BoxFate fate) {
  switch (fate) {
    case BoxFate::kKeptWhole:
      return kKeptWhole;
    case BoxFate::kKeptCut:
      return kKeptCut;
    case BoxFate::kDifficult:
      return kDifficult;
    case BoxFate::kDropped:
      break;
  }
  return kDropped;
}

cv::Mat draw_preview(const cv::Mat& picture, const SampleDecisions& d,
                     std::int64_t max_width) {
  // The scale is the source picture's (the decisions' coordinates); the
  // picture given may be a reduced decode of it, or empty where none could
  // be had, and then the outlines are drawn on grey.
  const std::int64_t source_w = d.width > 0 ? d.width : picture.cols;
  const std::int64_t source_h = d.height > 0 ? d.height : picture.rows;
  const double s = source_w > max_width ? static_cast<double>(max_width) /
                                              static_cast<double>(source_w)
                                        : 1.0;
  const cv::Size size(
      std::max(
          1, static_cast<int>(std::lround(static_cast<double>(source_w) * s))),
      std::max(
          1, static_cast<int>(std::lround(static_cast<double>(source_h) * s))));
  cv::Mat shown;
  if (picture.empty()) {
    shown = cv::Mat(size, CV_8UC3, cv::Scalar(128, 128, 128));
  } else if (picture.size() != size) {
    cv::resize(picture, shown, size, 0, 0, cv::INTER_AREA);
  } else {
    shown = picture.clone();
  }
  // Dimmed a little, so that the outlines stand out on any picture.
  shown.convertTo(shown, -1, 0.6, 20);

  // Tiles: skipped ones thin and grey, written ones white on top.
  for (bool written : {false, true}) {
    for (const SampleDecisions::Tile& t : d.tiles) {
      if (t.written != written) continue;
      const TilePosition& p = t.position;
      const cv::Rect r =
          scaled(static_cast<double>(p.x1), static_cast<double>(p.y1),
                 static_cast<double>(p.x2), static_cast<double>(p.y2), s);
      cv::rectangle(shown, r, written ? kWritten : kSkipped, written ? 2 : 1);
    }
  }

  // Tile indices in the tiles' top-left corners, small and under the
  // boxes, so that a label never hides a box's outline.
  std::vector<cv::Rect> labels;
  for (const SampleDecisions::Tile& t : d.tiles) {
    const cv::Point at(
        static_cast<int>(std::lround(static_cast<double>(t.position.x1) * s)) +
            3,
        static_cast<int>(std::lround(static_cast<double>(t.position.y1) * s)) +
            3);
    label(shown, std::to_string(t.idx), at, 0.4,
          t.written ? kWritten : cv::Scalar(170, 170, 170), labels);
  }

  // Boxes, the best fates last so that they lie on top.
  const std::vector<BoxFate> fates = box_fates(d);
  cv::Mat cut_mask = cv::Mat::zeros(shown.size(), CV_8U);
  for (const SampleDecisions::Tile& t : d.tiles) {
    for (const SampleDecisions::Kept& r : t.kept) {
      if (r.box >= fates.size() || fates[r.box] != BoxFate::kKeptCut ||
          r.difficult) {
        continue;
      }
      const double x = static_cast<double>(t.position.x1);
      const double y = static_cast<double>(t.position.y1);
      cv::rectangle(cut_mask,
                    scaled(x + static_cast<double>(r.xmin),
                           y + static_cast<double>(r.ymin),
                           x + static_cast<double>(r.xmax),
                           y + static_cast<double>(r.ymax), s),
                    cv::Scalar(255), cv::FILLED);
    }
  }
  cv::Mat tint(shown.size(), shown.type(), kKeptCut);
  cv::Mat blended;
  cv::addWeighted(shown, 0.7, tint, 0.3, 0, blended);
  blended.copyTo(shown, cut_mask);
  for (BoxFate f : {BoxFate::kDropped, BoxFate::kDifficult, BoxFate::kKeptCut,
                    BoxFate::kKeptWhole}) {
    for (std::size_t k = 0; k < fates.size(); ++k) {
      if (fates[k] != f) continue;
      const Rect e = ordered(d.boxes[k]);
      if (!std::isfinite(e.x1) || !std::isfinite(e.y1) ||
          !std::isfinite(e.x2) || !std::isfinite(e.y2)) {
        continue;
      }
      const cv::Rect r = scaled(e.x1, e.y1, e.x2 + 1, e.y2 + 1, s);
      // A dark rim under the colour keeps it visible on any picture.
      cv::rectangle(shown, r, cv::Scalar(0, 0, 0), 4);
      if (f == BoxFate::kDropped) {
        dashed_rectangle(shown, r, fate_colour(f), 2);
      } else {
        cv::rectangle(shown, r, fate_colour(f), 2);
      }
    }
  }

  // The legend, in a band below the picture, wrapped to the width.
  const std::vector<LegendItem> items = {
      {"kept whole", kKeptWhole, false, false, false},
      {"kept cut", kKeptCut, false, true, false},
      {"kept as difficult", kDifficult, false, false, false},
      {"dropped", kDropped, true, false, false},
      {"written tile", kWritten, false, false, true},
      {"skipped tile", kSkipped, false, false, true}};
  constexpr double kScale = 0.5;
  constexpr int kSwatch = 22, kRow = 28, kPadding = 10;
  // A picture narrower than the legend gets a wider band, within max_width.
  const int width = std::max(
      shown.cols, static_cast<int>(std::min<std::int64_t>(360, max_width)));
  std::vector<std::pair<cv::Point, const LegendItem*>> placed;
  int x = kPadding, y = kPadding;
  for (const LegendItem& item : items) {
    int base = 0;
    const cv::Size size = cv::getTextSize(item.text, kFont, kScale, 1, &base);
    const int w = kSwatch + 6 + size.width + 18;
    if (x > kPadding && x + w > width - kPadding) {
      x = kPadding;
      y += kRow;
    }
    placed.emplace_back(cv::Point(x, y), &item);
    x += w;
  }
  const int band = y + kRow + kPadding / 2;
  cv::Mat canvas(shown.rows + band, width, CV_8UC3, kBand);
  shown.copyTo(canvas(cv::Rect(0, 0, shown.cols, shown.rows)));
  for (const auto& [at, item] : placed) {
    const cv::Point o(at.x, shown.rows + at.y);
    const cv::Rect swatch(o.x, o.y + 2, kSwatch, kSwatch - 6);
    if (item->filled) {
      cv::Mat part = canvas(swatch);
      cv::Mat mix;
      cv::addWeighted(part, 0.6,
                      cv::Mat(part.size(), part.type(), item->colour), 0.4, 0,
                      mix);
      mix.copyTo(part);
    }
    if (item->dashed) {
      dashed_rectangle(canvas, swatch, item->colour, 2);
    } else {
      cv::rectangle(canvas, swatch, item->colour, item->tile ? 1 : 2);
    }
    if (item->tile && item->colour == kWritten) {
      cv::rectangle(canvas, swatch, item->colour, 2);
    }
    cv::putText(canvas, item->text, cv::Point(o.x + kSwatch + 6, o.y + 16),
                kFont, kScale, kText, 1, cv::LINE_AA);
  }
  return canvas;
}

std::string encode_png(const cv::Mat& preview) {
  std::vector<unsigned char> png;
  if (!cv::imencode(".png", preview, png)) {
    throw RuntimeError("the preview picture could not be encoded as PNG");
  }
  return std::string(png.begin(), png.end());
}

}  // namespace morvell

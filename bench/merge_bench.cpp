// Google Benchmark of morvell-merge's merge: one million detections over
// 10,000 samples (1280x960 pictures in 20 tiles of 320 px at overlap 0.25,
// about 50 objects each, every object seen by each tile that keeps at least
// 0.2 of it, scores at random), merged on one core in each mode, and read
// from a COCO results text then merged. Then one picture whose boxes crowd
// one place (60,000 thin strips of one class, or 60,000 boxes of a class
// each), which a grid of fixed cells would compare pairwise. Then crowded
// pictures whose objects are known, their pieces detected exactly or with
// every edge moved by up to 3 px, with counters of how the merged boxes
// match them (recall, count error). Last, one million oriented detections
// over the same samples, merged in each mode, and read from DOTA tile texts
// then merged. The detections are made once; each iteration merges them
// all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "annotation/polygon.h"
#include "annotation/quadrilateral.h"
#include "manifest/manifest.h"
#include "merge/detections.h"
#include "merge/merge.h"

namespace {

using morvell::Manifest;
using morvell::merge::Detection;
using morvell::merge::MatchMetric;
using morvell::merge::MergeMode;
using morvell::merge::MergeOptions;
using morvell::merge::Rect;

constexpr int kSamples = 10000;
constexpr int kPerSample = 100;
constexpr int kWidth = 1280, kHeight = 960, kTile = 320, kStride = 240;

struct Data {
  Manifest manifest;
  std::vector<Detection> detections;
};

std::vector<int> starts(int size) {
  std::vector<int> xs;
  for (int x = 0; x + kTile < size + kStride; x += kStride) {
    xs.push_back(std::min(x, size - kTile));
  }
  return xs;
}

// The manifest of `samples` pictures of kWidth x kHeight, each in the
// tiles at `starts`, the samples named <prefix><k>.
Manifest tiled_manifest(int samples, const std::string& prefix) {
  const std::vector<int> xs = starts(kWidth), ys = starts(kHeight);
  std::string text =
      "# morvell 0.1.0\n"
      "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,"
      "boxes,empty\n";
  for (int s = 0; s < samples; ++s) {
    const std::string sample = prefix + std::to_string(s);
    int idx = 0;
    for (int y : ys) {
      for (int x : xs) {
        text += sample + "-" + std::to_string(idx++) + "," + sample + "," +
                std::to_string(x) + "," + std::to_string(y) + "," +
                std::to_string(x + kTile) + "," + std::to_string(y + kTile) +
                ",320,320,1280,960,1,0\n";
      }
    }
  }
  return Manifest::parse(text, "bench");
}

Data make_data() {
  const std::vector<int> xs = starts(kWidth), ys = starts(kHeight);
  Data data{tiled_manifest(kSamples, "s"), {}};
  const std::size_t tiles_per_sample = xs.size() * ys.size();
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  data.detections.reserve(std::size_t{kSamples} * kPerSample);
  for (int s = 0; s < kSamples; ++s) {
    int made = 0;
    while (made < kPerSample) {
      const double w = 8 + 120 * unit(rng) * unit(rng);
      const double h = 8 + 120 * unit(rng) * unit(rng);
      const double x = (kWidth - w) * unit(rng);
      const double y = (kHeight - h) * unit(rng);
      const std::int64_t cls = static_cast<std::int64_t>(3 * unit(rng));
      for (std::size_t t = 0; t < tiles_per_sample && made < kPerSample; ++t) {
        const auto& tile = data.manifest.tiles()[s * tiles_per_sample + t];
        const double cx1 = std::max<double>(x, tile.x1);
        const double cy1 = std::max<double>(y, tile.y1);
        const double cx2 = std::min<double>(x + w, tile.x2);
        const double cy2 = std::min<double>(y + h, tile.y2);
        if (cx2 <= cx1 || cy2 <= cy1 || (cx2 - cx1) * (cy2 - cy1) < 0.2 * w * h)
          continue;
        Detection d;
        d.box = {cx1 - tile.x1, cy1 - tile.y1, cx2 - tile.x1, cy2 - tile.y1};
        d.score = 0.3 + 0.7 * unit(rng);
        d.class_id = cls;
        d.tile = static_cast<std::uint32_t>(s * tiles_per_sample + t);
        data.detections.push_back(d);
        ++made;
      }
    }
  }
  return data;
}

const Data& data() {
  static const Data d = make_data();
  return d;
}

void BM_Merge(benchmark::State& state) {
  const Data& d = data();
  MergeOptions options;
  options.mode = static_cast<MergeMode>(state.range(0));
  std::size_t merged = 0;
  for (auto _ : state) {
    const auto out =
        morvell::merge::merge_detections(d.manifest, d.detections, options);
    merged = 0;
    for (const auto& s : out) merged += s.size();
    benchmark::DoNotOptimize(merged);
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(d.detections.size()));
  state.counters["detections"] = static_cast<double>(d.detections.size());
  state.counters["merged"] = static_cast<double>(merged);
}
BENCHMARK(BM_Merge)
    ->Arg(static_cast<int>(MergeMode::kSeam))
    ->Arg(static_cast<int>(MergeMode::kNms))
    ->Arg(static_cast<int>(MergeMode::kNmm))
    ->ArgName("mode(0=seam,1=nms,2=nmm)")
    ->Unit(benchmark::kMillisecond);

// The same detections as a COCO results text (about 80 MB), read and then
// merged with the default seam: the program's work short of the files.
void BM_ReadCocoThenMerge(benchmark::State& state) {
  const Data& d = data();
  std::string text = "[";
  for (const Detection& det : d.detections) {
    char record[200];
    std::snprintf(record, sizeof record,
                  "%s{\"image_id\":%u,\"category_id\":%lld,\"bbox\":[%.2f,"
                  "%.2f,%.2f,%.2f],\"score\":%.4f}",
                  text.size() > 1 ? "," : "", det.tile + 1,
                  static_cast<long long>(det.class_id + 1), det.box.x1,
                  det.box.y1, det.box.width(), det.box.height(), det.score);
    text += record;
  }
  text += "]";
  for (auto _ : state) {
    morvell::merge::DetectionReader reader(morvell::Format::kCoco, d.manifest,
                                           std::nullopt);
    reader.add_coco(text, "bench.json");
    const auto set = reader.take();
    const auto out =
        morvell::merge::merge_detections(d.manifest, set.detections, {});
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(d.detections.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ReadCocoThenMerge)->Unit(benchmark::kMillisecond);

// One million oriented detections over the same 10,000 samples: objects
// turned by any angle (each a rotated rectangle of the sizes above), every
// object seen by each tile that keeps at least 0.2 of its area, clipped to
// the tile exactly and written as four corners as the tiler writes them
// (the part itself, or the minimum-area rectangle around it).
Data make_oriented() {
  const std::vector<int> xs = starts(kWidth), ys = starts(kHeight);
  Data data{tiled_manifest(kSamples, "s"), {}};
  const std::size_t tiles_per_sample = xs.size() * ys.size();
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  data.detections.reserve(std::size_t{kSamples} * kPerSample);
  for (int s = 0; s < kSamples; ++s) {
    int made = 0;
    while (made < kPerSample) {
      const double w = 8 + 120 * unit(rng) * unit(rng);
      const double h = 8 + 120 * unit(rng) * unit(rng);
      const double a = 3.14159265358979 * unit(rng);
      const double c = std::cos(a), sn = std::sin(a);
      const double hx = (std::abs(w * c) + std::abs(h * sn)) / 2;
      const double hy = (std::abs(w * sn) + std::abs(h * c)) / 2;
      const double cx = hx + (kWidth - 2 * hx) * unit(rng);
      const double cy = hy + (kHeight - 2 * hy) * unit(rng);
      morvell::Polygon quad;
      for (const auto& [dx, dy] : {std::pair{-w / 2, -h / 2},
                                   {w / 2, -h / 2},
                                   {w / 2, h / 2},
                                   {-w / 2, h / 2}}) {
        quad.push_back(cx + dx * c - dy * sn);
        quad.push_back(cy + dx * sn + dy * c);
      }
      const double full = morvell::polygon_area(quad);
      const std::int64_t cls = static_cast<std::int64_t>(3 * unit(rng));
      for (std::size_t t = 0; t < tiles_per_sample && made < kPerSample; ++t) {
        const auto& tile = data.manifest.tiles()[s * tiles_per_sample + t];
        const morvell::Polygon part =
            morvell::clip_polygon(quad, double(tile.x1), double(tile.y1),
                                  double(tile.x2), double(tile.y2));
        if (part.size() < 6 || morvell::polygon_area(part) < 0.2 * full) {
          continue;
        }
        const morvell::Polygon corners = morvell::four_corners({part});
        Detection d;
        d.oriented = true;
        for (std::size_t k = 0; k < 8; ++k) {
          d.corners[k] = corners[k] - (k % 2 == 0 ? tile.x1 : tile.y1);
        }
        d.box = {d.corners[0], d.corners[1], d.corners[0], d.corners[1]};
        for (std::size_t k = 2; k < 8; k += 2) {
          d.box.x1 = std::min(d.box.x1, d.corners[k]);
          d.box.x2 = std::max(d.box.x2, d.corners[k]);
          d.box.y1 = std::min(d.box.y1, d.corners[k + 1]);
          d.box.y2 = std::max(d.box.y2, d.corners[k + 1]);
        }
        d.score = 0.3 + 0.7 * unit(rng);
        d.class_id = cls;
        d.tile = static_cast<std::uint32_t>(s * tiles_per_sample + t);
        data.detections.push_back(d);
        ++made;
      }
    }
  }
  return data;
}

const Data& oriented_data() {
  static const Data d = make_oriented();
  return d;
}

void BM_MergeOriented(benchmark::State& state) {
  const Data& d = oriented_data();
  MergeOptions options;
  options.mode = static_cast<MergeMode>(state.range(0));
  std::size_t merged = 0;
  for (auto _ : state) {
    const auto out =
        morvell::merge::merge_detections(d.manifest, d.detections, options);
    merged = 0;
    for (const auto& s : out) merged += s.size();
    benchmark::DoNotOptimize(merged);
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(d.detections.size()));
  state.counters["detections"] = static_cast<double>(d.detections.size());
  state.counters["merged"] = static_cast<double>(merged);
}
BENCHMARK(BM_MergeOriented)
    ->Arg(static_cast<int>(MergeMode::kSeam))
    ->Arg(static_cast<int>(MergeMode::kNms))
    ->Arg(static_cast<int>(MergeMode::kNmm))
    ->ArgName("mode(0=seam,1=nms,2=nmm)")
    ->Unit(benchmark::kMillisecond);

// The same oriented detections as DOTA tile texts (one per tile, "x1 y1
// ... x4 y4 class score" lines), read and then merged with the default
// seam.
void BM_ReadDotaThenMerge(benchmark::State& state) {
  const Data& d = oriented_data();
  constexpr const char* kNames[3] = {"plane", "ship", "small-vehicle"};
  std::vector<std::string> texts(d.manifest.tiles().size());
  std::size_t bytes = 0;
  for (const Detection& det : d.detections) {
    char line[200];
    const auto& q = det.corners;
    std::snprintf(line, sizeof line,
                  "%.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f %s %.4f\n", q[0],
                  q[1], q[2], q[3], q[4], q[5], q[6], q[7],
                  kNames[det.class_id], det.score);
    texts[det.tile] += line;
  }
  for (const std::string& t : texts) bytes += t.size();
  for (auto _ : state) {
    morvell::merge::DetectionReader reader(morvell::Format::kDota, d.manifest,
                                           std::nullopt);
    for (std::size_t t = 0; t < texts.size(); ++t) {
      reader.add_dota(texts[t], "bench", static_cast<std::uint32_t>(t));
    }
    const auto set = reader.take();
    const auto out =
        morvell::merge::merge_detections(d.manifest, set.detections, {});
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(d.detections.size()));
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ReadDotaThenMerge)->Unit(benchmark::kMillisecond);

// One 1280x960 picture in two tiles side by side (x < 640, x >= 640) and
// 60,000 boxes in it: kind 0, thin strips of one class, 0.016 px high
// (half of them cross the seam, half lie in the left tile); kind 1, boxes
// of random sizes up to a tile's, each of its own class. Every box is seen
// by each tile it meets, clipped to it.
Data make_crowded(int kind) {
  const std::string text =
      "# morvell 0.1.0\n"
      "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,"
      "boxes,empty\n"
      "c-0,c,0,0,640,960,640,960,1280,960,1,0\n"
      "c-1,c,640,0,1280,960,640,960,1280,960,1,0\n";
  Data data{Manifest::parse(text, "bench"), {}};
  constexpr int kBoxes = 60000;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int k = 0; k < kBoxes; ++k) {
    double x1, y1, x2, y2;
    if (kind == 0) {
      y1 = 960.0 * k / kBoxes;
      y2 = 960.0 * (k + 1) / kBoxes;
      x1 = k % 2 == 0 ? 0 : 20;
      x2 = k % 2 == 0 ? 1280 : 600;
    } else {
      const double w = 4 + 636 * unit(rng), h = 4 + 956 * unit(rng);
      x1 = (1280 - w) * unit(rng);
      y1 = (960 - h) * unit(rng);
      x2 = x1 + w;
      y2 = y1 + h;
    }
    for (std::uint32_t t = 0; t < 2; ++t) {
      const double tx1 = 640.0 * t, tx2 = tx1 + 640;
      const double cx1 = std::max(x1, tx1), cx2 = std::min(x2, tx2);
      if (cx2 <= cx1) continue;
      Detection d;
      d.box = {cx1 - tx1, y1, cx2 - tx1, y2};
      d.score = 0.3 + 0.7 * unit(rng);
      d.class_id = kind == 0 ? 0 : k;
      d.tile = t;
      data.detections.push_back(d);
    }
  }
  return data;
}

void BM_MergeCrowdedPlace(benchmark::State& state) {
  const Data d = make_crowded(static_cast<int>(state.range(0)));
  MergeOptions options;
  options.mode = static_cast<MergeMode>(state.range(1));
  std::size_t merged = 0;
  for (auto _ : state) {
    const auto out =
        morvell::merge::merge_detections(d.manifest, d.detections, options);
    merged = out[0].size();
    benchmark::DoNotOptimize(merged);
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(d.detections.size()));
  state.counters["detections"] = static_cast<double>(d.detections.size());
  state.counters["merged"] = static_cast<double>(merged);
}
BENCHMARK(BM_MergeCrowdedPlace)
    ->Args({0, static_cast<int>(MergeMode::kSeam)})
    ->Args({1, static_cast<int>(MergeMode::kSeam)})
    ->Args({0, static_cast<int>(MergeMode::kNms)})
    ->Args({1, static_cast<int>(MergeMode::kNms)})
    ->ArgNames({"kind(0=strips,1=class_each)", "mode(0=seam,1=nms)"})
    ->Unit(benchmark::kMillisecond);

// 2,000 crowded pictures of 1280x960 in the tiles above (320 px at overlap
// 0.25), each with up to 10 pairs of objects of one class that overlap at
// IoU 0.1 to 0.45 and that one seam, or two, cut both (no tile holds them
// whole), beside up to 8 small objects; no two objects of a class overlap
// at IoU 0.45 or more. Every tile keeps each piece of an object it meets;
// a noisy detector moves each edge of a piece by up to `jitter` px (within
// the tile), as a real detector's boxes move.
struct CrowdData {
  Data data;
  std::vector<std::vector<std::pair<std::int64_t, Rect>>> objects;
};

double iou(const Rect& a, const Rect& b) {
  return morvell::merge::match_metric(a, b, MatchMetric::kIou);
}

CrowdData make_crowds(int jitter) {
  constexpr int kPictures = 2000;
  const std::vector<int> xs = starts(kWidth), ys = starts(kHeight);
  CrowdData crowd{{tiled_manifest(kPictures, "c"), {}}, {}};
  // The bands a box must cross to be cut by the tiles on both sides.
  std::vector<std::pair<double, double>> xbands, ybands;
  for (std::size_t k = 0; k + 1 < xs.size(); ++k)
    xbands.push_back({xs[k + 1], xs[k] + kTile});
  for (std::size_t k = 0; k + 1 < ys.size(); ++k)
    ybands.push_back({ys[k + 1], ys[k] + kTile});
  std::mt19937 rng(3), noise(5);  // the noise leaves the objects as they are
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  // An extent across the band, or anywhere along the side.
  auto extent = [&](const std::pair<double, double>* band, double side) {
    if (band == nullptr) {
      const double len = 24 + 176 * unit(rng);
      const double lo = std::floor((side - len) * unit(rng));
      return std::pair<double, double>{lo, lo + std::floor(len)};
    }
    const double len =
        std::floor(band->second - band->first + 16 + 204 * unit(rng));
    const double lo =
        std::floor(band->second - len + 6 +
                   (len - 12 - (band->second - band->first)) * unit(rng));
    return std::pair<double, double>{std::max(lo, 0.0),
                                     std::min(lo + len, side)};
  };
  const std::size_t tiles_per_picture = xs.size() * ys.size();
  for (int s = 0; s < kPictures; ++s) {
    std::vector<std::pair<std::int64_t, Rect>> objects;
    auto fits = [&](std::int64_t cls, const Rect& b) {
      if (b.x1 < 0 || b.y1 < 0 || b.x2 > kWidth || b.y2 > kHeight ||
          b.width() < 8 || b.height() < 8)
        return false;
      for (const auto& [c, o] : objects)
        if (c == cls && iou(o, b) >= 0.45) return false;
      return true;
    };
    for (int k = 0; k < 10; ++k) {
      const std::int64_t cls = rng() % 3;
      const double kind = unit(rng);
      const auto xb = pick(xbands), yb = pick(ybands);
      const auto* xband = kind < 0.75 ? &xb : nullptr;
      const auto* yband = kind > 0.45 || xband == nullptr ? &yb : nullptr;
      const auto [x1, x2] = extent(xband, kWidth);
      const auto [y1, y2] = extent(yband, kHeight);
      const Rect first{x1, y1, x2, y2};
      if (!fits(cls, first)) continue;
      auto cut = [&](const Rect& b) {
        return (xband == nullptr ||
                (b.x1 < xband->first && b.x2 > xband->second)) &&
               (yband == nullptr ||
                (b.y1 < yband->first && b.y2 > yband->second));
      };
      for (int attempt = 0; attempt < 200; ++attempt) {
        const double w = first.width(), h = first.height();
        const double dx = std::floor(w * (unit(rng) - 0.5));
        const double dy = std::floor(h * (unit(rng) - 0.5));
        const Rect second{
            first.x1 + dx, first.y1 + dy,
            first.x1 + dx + std::floor(w * (0.7 + 0.6 * unit(rng))),
            first.y1 + dy + std::floor(h * (0.7 + 0.6 * unit(rng)))};
        const double v = iou(first, second);
        if (v >= 0.1 && v < 0.45 && cut(second) && fits(cls, second)) {
          objects.push_back({cls, first});
          objects.push_back({cls, second});
          break;
        }
      }
    }
    for (int k = 0; k < 8; ++k) {
      const std::int64_t cls = rng() % 3;
      const double w = std::floor(10 + 60 * unit(rng));
      const double h = std::floor(10 + 60 * unit(rng));
      const double x = std::floor((kWidth - w) * unit(rng));
      const double y = std::floor((kHeight - h) * unit(rng));
      if (fits(cls, {x, y, x + w, y + h}))
        objects.push_back({cls, {x, y, x + w, y + h}});
    }
    for (const auto& [cls, b] : objects) {
      for (std::size_t t = 0; t < tiles_per_picture; ++t) {
        const auto index =
            static_cast<std::uint32_t>(s * tiles_per_picture + t);
        const auto& tile = crowd.data.manifest.tiles()[index];
        const Rect piece{
            std::max<double>(b.x1, tile.x1), std::max<double>(b.y1, tile.y1),
            std::min<double>(b.x2, tile.x2), std::min<double>(b.y2, tile.y2)};
        if (piece.x2 <= piece.x1 || piece.y2 <= piece.y1) continue;
        auto moved = [&](double v, double side) {
          if (jitter == 0) return v;
          const double j = std::floor((2 * jitter + 1) * unit(noise)) - jitter;
          return std::clamp(v + j, 0.0, side);
        };
        Detection d;
        d.box = {
            moved(piece.x1 - tile.x1, kTile), moved(piece.y1 - tile.y1, kTile),
            moved(piece.x2 - tile.x1, kTile), moved(piece.y2 - tile.y1, kTile)};
        d.score = 0.3 + 0.7 * unit(rng);
        d.class_id = cls;
        d.tile = index;
        if (d.box.x2 > d.box.x1 && d.box.y2 > d.box.y1) {
          crowd.data.detections.push_back(d);
        }
      }
    }
    crowd.objects.push_back(std::move(objects));
  }
  return crowd;
}

void BM_MergeCrowds(benchmark::State& state) {
  static const CrowdData exact = make_crowds(0), noisy = make_crowds(3);
  const bool jittered = state.range(1) != 0;
  const CrowdData& crowd = jittered ? noisy : exact;
  // The noise alone can cost a box of 90 px more than IoU 0.1.
  const double matched = jittered ? 0.7 : 0.9;
  MergeOptions options;
  options.mode = static_cast<MergeMode>(state.range(0));
  std::vector<std::vector<morvell::merge::MergedDetection>> out;
  for (auto _ : state) {
    out = morvell::merge::merge_detections(crowd.data.manifest,
                                           crowd.data.detections, options);
    benchmark::DoNotOptimize(out.data());
  }
  // Objects and merged boxes of a class paired one to one, best IoU first,
  // at IoU >= 0.9 (0.7 noisy); a merged box paired with none that holds 0.9 of
  // two objects of its class fused them.
  std::size_t objects = 0, merged = 0, paired = 0, fused = 0;
  for (std::size_t s = 0; s < out.size(); ++s) {
    const auto& truth = crowd.objects[s];
    objects += truth.size();
    merged += out[s].size();
    std::vector<std::array<double, 3>> candidates;
    for (std::size_t i = 0; i < truth.size(); ++i) {
      for (std::size_t j = 0; j < out[s].size(); ++j) {
        const double v = iou(truth[i].second, out[s][j].box);
        if (out[s][j].class_id == truth[i].first && v >= matched)
          candidates.push_back({-v, double(i), double(j)});
      }
    }
    std::sort(candidates.begin(), candidates.end());
    std::vector<char> truth_taken(truth.size()), out_taken(out[s].size());
    for (const auto& [v, i, j] : candidates) {
      if (truth_taken[std::size_t(i)] || out_taken[std::size_t(j)]) continue;
      truth_taken[std::size_t(i)] = out_taken[std::size_t(j)] = 1;
      ++paired;
    }
    for (std::size_t j = 0; j < out[s].size(); ++j) {
      if (out_taken[j]) continue;
      int held = 0;
      for (const auto& [cls, b] : truth) {
        const Rect& m = out[s][j].box;
        const double w = std::min(b.x2, m.x2) - std::max(b.x1, m.x1);
        const double h = std::min(b.y2, m.y2) - std::max(b.y1, m.y1);
        held += cls == out[s][j].class_id && w > 0 && h > 0 &&
                w * h >= 0.9 * b.width() * b.height();
      }
      fused += held >= 2;
    }
  }
  state.SetItemsProcessed(
      state.iterations() *
      static_cast<std::int64_t>(crowd.data.detections.size()));
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["merged"] = static_cast<double>(merged);
  state.counters["recall"] = static_cast<double>(paired) / objects;
  state.counters["precision"] = static_cast<double>(paired) / merged;
  state.counters["count_error"] =
      (static_cast<double>(merged) - static_cast<double>(objects)) / objects;
  state.counters["fused"] = static_cast<double>(fused);
}
BENCHMARK(BM_MergeCrowds)
    ->ArgsProduct({{static_cast<int>(MergeMode::kSeam),
                    static_cast<int>(MergeMode::kNms),
                    static_cast<int>(MergeMode::kNmm)},
                   {0, 1}})
    ->ArgNames({"mode(0=seam,1=nms,2=nmm)", "jitter(0=exact,1=3px)"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

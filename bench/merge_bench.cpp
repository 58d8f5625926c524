// Google Benchmark of morvell-merge's merge: one million detections over
// 10,000 samples (1280x960 pictures in 20 tiles of 320 px at overlap 0.25,
// about 50 objects each, every object seen by each tile that keeps at least
// 0.2 of it, scores at random), merged on one core in each mode, and read
// from a COCO results text then merged. The detections are made once; each
// iteration merges them all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "merge/detections.h"
#include "merge/manifest.h"
#include "merge/merge.h"

namespace {

using morvell::merge::Detection;
using morvell::merge::Manifest;
using morvell::merge::MergeMode;
using morvell::merge::MergeOptions;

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

Data make_data() {
  const std::vector<int> xs = starts(kWidth), ys = starts(kHeight);
  std::string text =
      "# morvell 0.1.0\n"
      "tile,sample,x1,y1,x2,y2,width,height,source_width,source_height,"
      "boxes,empty\n";
  for (int s = 0; s < kSamples; ++s) {
    int idx = 0;
    for (int y : ys) {
      for (int x : xs) {
        text += "s" + std::to_string(s) + "-" + std::to_string(idx++) + ",s" +
                std::to_string(s) + "," + std::to_string(x) + "," +
                std::to_string(y) + "," + std::to_string(x + kTile) + "," +
                std::to_string(y + kTile) + ",320,320,1280,960,1,0\n";
      }
    }
  }
  Data data{Manifest::parse(text, "bench"), {}};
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

}  // namespace

BENCHMARK_MAIN();

// Google Benchmark of the pure parts of the pass: the grid and the clip of
// a 30-object annotation (read once, clipped and rewritten per tile).
#include <benchmark/benchmark.h>

#include <string>

#include "annotation/clip.h"
#include "annotation/document.h"
#include "tiling/grid.h"

namespace {

std::string annotation_with_objects(int n) {
  std::string xml = "<annotation>\n\t<filename>a.jpg</filename>\n";
  for (int k = 0; k < n; ++k) {
    const int x = (k * 97) % 1800, y = (k * 53) % 1000;
    xml +=
        "\t<object>\n\t\t<name>car</name>\n\t\t<difficult>0</difficult>\n"
        "\t\t<bndbox>\n\t\t\t<xmin>" +
        std::to_string(x) + "</xmin>\n\t\t\t<ymin>" + std::to_string(y) +
        "</ymin>\n\t\t\t<xmax>" + std::to_string(x + 60 + k) +
        "</xmax>\n\t\t\t<ymax>" + std::to_string(y + 40 + k) +
        "</ymax>\n\t\t</bndbox>\n\t</object>\n";
  }
  return xml + "</annotation>\n";
}

void BM_GridPositions(benchmark::State& state) {
  const auto splits = state.range(0);
  for (auto _ : state) {
    const morvell::Grid grid(1920, 1080, splits);
    std::int64_t sum = 0;
    for (std::int64_t r = 0; r < grid.side(); ++r) {
      for (std::int64_t c = 0; c < grid.side(); ++c) {
        sum += grid.position(r, c).x2;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * splits * splits);
}
BENCHMARK(BM_GridPositions)->Arg(2)->Arg(4)->Arg(16);

void BM_ParseAnnotation(benchmark::State& state) {
  const std::string xml = annotation_with_objects(30);
  for (auto _ : state) {
    const morvell::Document d = morvell::Document::parse(xml, "a.xml");
    const morvell::BoxSet boxes(d);
    benchmark::DoNotOptimize(boxes.size());
  }
}
BENCHMARK(BM_ParseAnnotation);

void BM_ClipTile(benchmark::State& state) {
  const morvell::Document d =
      morvell::Document::parse(annotation_with_objects(30), "a.xml");
  const morvell::BoxSet boxes(d);
  const morvell::TilePosition tile{0, 0, 960, 540};
  for (auto _ : state) {
    morvell::Document copy = d.copy();
    boxes.apply(copy, boxes.clip(tile));
    benchmark::DoNotOptimize(copy.serialize());
  }
}
BENCHMARK(BM_ClipTile);

void BM_ClipBoxesOnly(benchmark::State& state) {
  const morvell::Document d =
      morvell::Document::parse(annotation_with_objects(30), "a.xml");
  const morvell::BoxSet boxes(d);
  const morvell::TilePosition tile{0, 0, 960, 540};
  for (auto _ : state) benchmark::DoNotOptimize(boxes.clip(tile));
}
BENCHMARK(BM_ClipBoxesOnly);

// An annotation with range(0) attributes on its root and range(1) objects,
// parsed and its boxes read: the namespace test of every lookup must not
// depend on the root's attributes (bench/attributes_bench.py compares the
// whole run with the host).
void BM_ManyRootAttributes(benchmark::State& state) {
  std::string xml = "<annotation";
  for (int k = 0; k < state.range(0); ++k) {
    xml += " a" + std::to_string(k) + "=\"" + std::to_string(k) + "\"";
  }
  xml += ">" + annotation_with_objects(static_cast<int>(state.range(1)))
                   .substr(std::string("<annotation>").size());
  for (auto _ : state) {
    const morvell::Document d = morvell::Document::parse(xml, "a.xml");
    const morvell::BoxSet boxes(d);
    benchmark::DoNotOptimize(boxes.size());
  }
}
BENCHMARK(BM_ManyRootAttributes)
    ->Args({200000, 2000})
    ->Args({1000000, 10000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Google Benchmark of --lossless against the re-encode path, and of the
// steps a cut is made of, on one 1920x1080 picture cut into 640-px tiles
// (the six tiles of --tile-size 640, --edge partial and --edge shift): the
// copy of the coded bits, libjpeg's transcoder from the coefficients, and
// the decodes they stand beside.
//
// Two kinds of picture are made: "noisy" is bench/dataset_bench.py's
// photo_like (smooth shapes under noise of sigma 9, about 1.1 MB at quality
// 95), "smooth" the same shapes under noise of sigma 2 (nearer a camera's
// photograph at that quality). MORVELL_BENCH_JPEG=FILE adds that file as
// a third kind.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

// jpeglib.h needs FILE declared first.
#include <jpeglib.h>

#include "codec/codec.h"
#include "tiling/grid.h"

namespace {

std::string photo_like(double sigma) {
  cv::RNG rng(2026);
  cv::Mat small(1080 / 40 + 1, 1920 / 40 + 1, CV_8UC3);
  rng.fill(small, cv::RNG::UNIFORM, 0, 256);
  cv::Mat base;
  cv::resize(small, base, cv::Size(1920, 1080), 0, 0, cv::INTER_CUBIC);
  cv::Mat noise(base.size(), CV_32FC3);
  rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
  cv::Mat sum;
  base.convertTo(sum, CV_32FC3);
  sum += noise;
  cv::Mat picture;
  sum.convertTo(picture, CV_8UC3);  // saturating, as numpy's clip
  std::string jpeg;
  if (!morvell::encode_tile(picture, &jpeg)) std::abort();
  return jpeg;
}

const std::string& picture(int kind) {
  static const std::vector<std::string> pictures = [] {
    std::vector<std::string> p{photo_like(9), photo_like(2)};
    if (const char* file = std::getenv("MORVELL_BENCH_JPEG")) {
      std::ifstream in(file, std::ios::binary);
      p.emplace_back(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
    }
    return p;
  }();
  return pictures.at(static_cast<std::size_t>(kind));
}

int kinds() { return std::getenv("MORVELL_BENCH_JPEG") != nullptr ? 3 : 2; }

void label(benchmark::State& state, int kind) {
  static const char* const kNames[] = {"noisy", "smooth", "file"};
  state.SetLabel(std::string(kNames[kind]) + ", " +
                 std::to_string(picture(kind).size() / 1024) + " KiB");
}

// The six tiles of --tile-size 640 --edge partial on 1920x1080: every one
// on the 16-px grid.
std::vector<morvell::TilePosition> tiles(int width, int height) {
  std::vector<morvell::TilePosition> t;
  for (int y = 0; y < height; y += 640) {
    for (int x = 0; x < width; x += 640) {
      t.push_back({x, y, std::min(x + 640, width), std::min(y + 640, height)});
    }
  }
  return t;
}

// The six tiles of --tile-size 640 --edge shift: the bottom row moved up to
// end on the picture's edge, off the grid.
std::vector<morvell::TilePosition> shifted_tiles() {
  std::vector<morvell::TilePosition> t;
  for (int y : {0, 1080 - 640}) {
    for (int x = 0; x < 1920; x += 640) t.push_back({x, y, x + 640, y + 640});
  }
  return t;
}

void BM_StreamTiles(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& bytes = picture(kind);
  const auto positions = tiles(1920, 1080);
  std::vector<std::string> jpegs;
  for (auto _ : state) {
    if (!morvell::stream_tiles(bytes, positions, &jpegs)) std::abort();
    benchmark::DoNotOptimize(jpegs.data());
  }
  label(state, kind);
}

// The cut by each way (range(1)): 0 copied from the coded bits, 1 by
// libjpeg's transcoder from the decoded coefficients.
void BM_LosslessTiles(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const auto path = state.range(1) == 0 ? morvell::CutPath::kCopy
                                        : morvell::CutPath::kCoefficients;
  const std::string& bytes = picture(kind);
  const auto positions = tiles(1920, 1080);
  std::vector<std::string> jpegs;
  for (auto _ : state) {
    if (!morvell::lossless_tiles(bytes, positions, &jpegs, path)) std::abort();
    benchmark::DoNotOptimize(jpegs.data());
  }
  label(state, kind);
}

// --edge shift as the pass cuts it with --lossless: the top row cut, the
// bottom row streamed, from one decode (range(1) 1), or from two (0: a cut
// from the coefficients, then a stream; 2: a copy of the coded bits, then
// a stream).
void BM_LosslessShifted(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bool one_decode = state.range(1) == 1;
  const auto path = state.range(1) == 2 ? morvell::CutPath::kCopy
                                        : morvell::CutPath::kCoefficients;
  const std::string& bytes = picture(kind);
  const auto all = shifted_tiles();
  const std::vector<morvell::TilePosition> top(all.begin(), all.begin() + 3);
  const std::vector<morvell::TilePosition> bottom(all.begin() + 3, all.end());
  std::vector<std::string> cut, streamed;
  for (auto _ : state) {
    const bool ok =
        one_decode
            ? morvell::stream_and_cut_tiles(bytes, bottom, &streamed, top, &cut)
            : morvell::lossless_tiles(bytes, top, &cut, path) &&
                  morvell::stream_tiles(bytes, bottom, &streamed);
    if (!ok) std::abort();
    benchmark::DoNotOptimize(cut.data());
    benchmark::DoNotOptimize(streamed.data());
  }
  label(state, kind);
}

void BM_StreamShifted(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& bytes = picture(kind);
  const auto positions = shifted_tiles();
  std::vector<std::string> jpegs;
  for (auto _ : state) {
    if (!morvell::stream_tiles(bytes, positions, &jpegs)) std::abort();
    benchmark::DoNotOptimize(jpegs.data());
  }
  label(state, kind);
}

// The whole decode to BGR, no tiles.
void BM_DecodeWhole(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& bytes = picture(kind);
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvell::decode_picture(bytes).data);
  }
  label(state, kind);
}

// The entropy decode alone: every coefficient read, nothing written.
void BM_ReadCoefficients(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& bytes = picture(kind);
  for (auto _ : state) {
    jpeg_decompress_struct d;
    jpeg_error_mgr errors;
    d.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&d, TRUE);
    benchmark::DoNotOptimize(jpeg_read_coefficients(&d));
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
  }
  label(state, kind);
}

// tjTransform of the whole picture, no crop: a read of the coefficients
// and one write of them all.
void BM_TransformWhole(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& bytes = picture(kind);
  tjhandle tj = tjInitTransform();
  for (auto _ : state) {
    tjtransform x{};
    x.op = TJXOP_NONE;
    x.options = TJXOPT_COPYNONE;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjTransform(tj, reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<unsigned long>(bytes.size()), 1, &out, &size,
                    &x, 0) != 0) {
      std::abort();
    }
    benchmark::DoNotOptimize(out);
    tjFree(out);
  }
  tjDestroy(tj);
  label(state, kind);
}

BENCHMARK(BM_StreamTiles)
    ->DenseRange(0, kinds() - 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LosslessTiles)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kinds() - 1, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamShifted)
    ->DenseRange(0, kinds() - 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LosslessShifted)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kinds() - 1, 1), {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeWhole)
    ->DenseRange(0, kinds() - 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCoefficients)
    ->DenseRange(0, kinds() - 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransformWhole)
    ->DenseRange(0, kinds() - 1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

#include "driver/pass/sample_work.h"

#include <algorithm>
#include <tuple>

#include "annotation/clip.h"
#include "codec/codec.h"
#include "codec/raster.h"
#include "driver/pass/raster_sample.h"
#include "driver/pass/stream_sample.h"
#include "host/errors.h"
#include "tiling/empty_tiles.h"
#include "tiling/scales.h"

namespace morvell {

namespace {

// The outcomes of a tile's boxes, as the summary counts them.
BoxCounts count_outcomes(const BoxSet& boxes, const TilePosition& inside,
                         const std::vector<ClipResult>& results) {
  BoxCounts c;
  for (std::size_t k = 0; k < results.size(); ++k) {
    const ClipResult& r = results[k];
    switch (r.outcome) {
      case Outcome::kKept:
        ++c.kept;
        if (r.difficult) {
          ++c.difficult;
        } else if (box_is_cut(boxes.box(k), inside)) {
          ++c.cut;
        }
        break;
      case Outcome::kRemovedByOverlap:
      case Outcome::kNotANumber:
        break;
      case Outcome::kRemovedByAspect:
      case Outcome::kRemovedBySize:
      case Outcome::kRemovedByVisibility:
        ++c.dropped;
        break;
    }
  }
  return c;
}

// Of a picture file too large to hold (PassOptions::held_file_bytes), this
// much is read for its headers.
constexpr std::size_t kHeadBytes = std::size_t{256} << 10;

// The tiler's part: an unreadable picture (the host's None) has no shape to
// unpack, and a grid count of 0 divides by zero. Its errors carry its frame.
Tiling tile_picture(const cv::Mat& picture, const Layout& layout) {
  try {
    if (picture.empty()) throw ValueError("need more than 0 values to unpack");
    return Tiling(picture.cols, picture.rows, layout.splits,
                  layout.recipe.geometry);
  } catch (Error& e) {
    e.add_frame("morvell.split_img");
    throw;
  }
}

// The tiles of every scale of the recipe, scale by scale: each scaled copy
// of the picture lives only while its tiles are cut and encoded.
void tile_scales(const Layout& layout, const PassOptions& options,
                 const cv::Mat& picture, const std::function<void()>& poll,
                 SampleWork& w, const EmitTile& emit) {
  const Recipe& recipe = layout.recipe;
  std::optional<Sample> source;
  ScaleStep step;
  step.source_width = picture.cols;
  step.source_height = picture.rows;
  step.source = &source;
  for (std::size_t k = 0; k < recipe.scales.size(); ++k) {
    step.scale = recipe.scales[k];
    step.index = k;
    cv::Mat scaled;
    if (step.scale != 1) resize_to_scale(picture, step.scale, &scaled);
    const cv::Mat& pixels = step.scale != 1 ? scaled : picture;
    const Tiling tiling = tile_picture(pixels, layout);
    clip_tiles(
        layout, tiling, poll, w,
        [&](TileOutput&& t) {
          if (!encode_tile_as(recipe.tile_format,
                              tile_pixels(pixels, t.position, recipe.pad_value),
                              &t.jpeg, options.codec, recipe.quality)) {
            throw OSError(EIO, t.jpg_out_file);
          }
          emit(std::move(t));
        },
        &step);
  }
}

}  // namespace

void clip_tiles(const Layout& layout, const Tiling& tiling,
                const std::function<void()>& poll, SampleWork& w,
                const EmitTile& kept, const ScaleStep* step,
                const BlankTile& blank) {
  const Recipe& recipe = layout.recipe;
  std::optional<Sample> sample;
  const MapLabels map_labels{w.map_frame ? &*w.map_frame : nullptr,
                             recipe.class_property};
  if (step == nullptr || step->index == 0) w.skipped = BoxCounts();
  // --keep-empty's choice at a scale other than 1 is another sample's.
  const std::string chosen_as = step != nullptr && step->scale != 1
                                    ? w.name + "-s" + scale_text(step->scale)
                                    : w.name;
  w.decisions.reset();
  if (w.preview) {
    w.decisions.emplace();
    w.decisions->width = tiling.width();
    w.decisions->height = tiling.height();
  }
  tiling.for_each_visited([&](std::int64_t idx, const TilePosition& pos) {
    poll();
    w.has_tile = true;
    w.last_idx = idx;
    w.last_position = pos;
    if (!sample && step != nullptr) {
      std::optional<Sample>& source = *step->source;
      if (!source) {
        source.emplace(read_sample(recipe.from, w.name, w.label_in_file,
                                   step->source_width, step->source_height,
                                   layout.classes, layout.coco.get(),
                                   !recipe.classes_file.empty(), map_labels));
      }
      // Scaled by the picture's own factors, so that labels and pixels
      // agree (tiling/scales.h).
      sample.emplace(
          source->scaled(static_cast<double>(tiling.width()) /
                             static_cast<double>(step->source_width),
                         static_cast<double>(tiling.height()) /
                             static_cast<double>(step->source_height)));
    }
    if (!sample) {
      sample.emplace(read_sample(recipe.from, w.name, w.label_in_file,
                                 tiling.width(), tiling.height(),
                                 layout.classes, layout.coco.get(),
                                 !recipe.classes_file.empty(), map_labels));
      if (w.decisions) {
        const BoxSet& boxes = sample->boxes();
        for (std::size_t k = 0; k < boxes.size(); ++k) {
          w.decisions->boxes.push_back(boxes.box(k));
        }
      }
    }
    // Boxes meet only the part of a tile inside the picture: the rest of a
    // pad tile holds none.
    TilePosition inside = pos;
    inside.x2 = std::min(pos.x2, tiling.width());
    inside.y2 = std::min(pos.y2, tiling.height());
    const std::vector<ClipResult> results =
        sample->boxes().clip(inside, recipe.keep);
    BoxCounts counts = count_outcomes(sample->boxes(), inside, results);
    if (!marks_difficult(recipe.to)) counts.left_out = counts.difficult;
    const std::size_t count = static_cast<std::size_t>(counts.kept);
    const bool empty = count == 0;
    bool written = !empty || (pos.x2 > pos.x1 && pos.y2 > pos.y1 &&
                              keep_empty_tile(chosen_as, idx, recipe.seed,
                                              recipe.keep_empty));
    if (written && blank && blank(pos)) {
      written = false;
      counts.dropped += counts.kept;
      counts.kept = counts.cut = counts.difficult = counts.left_out = 0;
    }
    if (w.decisions) {
      w.decisions->tiles.push_back(
          decided_tile(idx, pos, written, inside, results));
    }
    if (!written) {
      w.skipped += counts;
      return;
    }

    TileOutput t;
    t.idx = idx;
    t.position = pos;
    t.new_name = step != nullptr ? scaled_tile_name(w.name, step->scale, idx)
                                 : tile_name(w.name, t.idx);
    if (recipe.to != Format::kCoco) {
      t.label_out_file =
          path_join(layout.xml_out_dir, t.new_name + layout.label_out_ext);
    }
    const std::string ext = tile_extension(recipe.tile_format);
    t.jpg_out_file = path_join(layout.jpg_out_dir, t.new_name + ext);
    t.sample = w.name;
    t.source_w = step != nullptr ? step->source_width : tiling.width();
    t.source_h = step != nullptr ? step->source_height : tiling.height();
    if (step != nullptr) t.scale = step->scale;
    t.boxes = count;
    t.empty = empty;
    t.counts = counts;
    // Trainers of these take a picture without a label for a background
    // sample.
    t.label_first = recipe.to == Format::kYolo ||
                    recipe.to == Format::kYoloObb || recipe.to == Format::kDota;
    if (recipe.to == Format::kCoco) {
      t.objects = sample->kept_objects(results, layout.classes);
    } else {
      const auto slash = t.new_name.rfind('/');
      const std::string file_name =
          t.new_name.substr(slash == std::string::npos ? 0 : slash + 1) + ext;
      t.label = sample->tile_annotation(
          recipe.to, results,
          TileFacts{pos.x2 - pos.x1, pos.y2 - pos.y1, file_name},
          layout.classes);
    }
    kept(std::move(t));
  });
  // The last tile in index order is the last one the host visits.
  if (tiling.has_tiles()) {
    w.last_idx = tiling.last_index();
    w.last_position = tiling.last_position();
  }
}

void compute_sample(const Layout& layout, const PassOptions& options,
                    const std::string& entry, const std::function<void()>& poll,
                    AtomicWrites& writes, SampleWork& w, const EmitTile& emit) {
  std::tie(w.name, w.ext) = path_splitext(entry);
  w.jpg_in_file = picture_file(layout, w.name, w.ext);
  w.label_in_file =
      layout.coco ? layout.coco->source
                  : path_join(layout.xml_in_dir, w.name + layout.label_in_ext);
  // TIFF pictures are read a window at a time; VOC's are JPEG by name.
  if (layout.recipe.from != Format::kVoc && is_raster_path(w.jpg_in_file)) {
    raster_sample(layout, poll, writes, w, emit, options.jobs);
    return;
  }
  std::string& bytes = thread_buffers().bytes;
  bool readable = true;
  FileHead got = FileHead::kLeft;  // a file of unknown size, left to OpenCV
  try {
    got = read_file_head(w.jpg_in_file, &bytes, options.held_file_bytes,
                         kHeadBytes);
  } catch (const OSError&) {
    // Missing or unreadable: the host's None, met below. A COCO image's
    // picture is named instead, as the path its record led to.
    if (layout.coco) throw;
    readable = false;
  }
  CodecPath decode = options.codec;
  const Recipe& recipe = layout.recipe;
  if (got == FileHead::kHead) {
    // Too large to hold: streamed from the file where the stream takes it
    // (the preview needs the whole picture), else read whole as any other.
    if (decode != CodecPath::kOpenCV && !w.decisions && !recipe.multi_scale()) {
      switch (stream_sample(layout, bytes, &w.jpg_in_file, writes, w, emit,
                            options.jobs)) {
        case Streamed::kDone:
          return;
        case Streamed::kNotDecodable:
          decode = CodecPath::kOpenCV;
          break;
        case Streamed::kTakeWholePicture:
          break;
      }
    }
    try {
      got = read_file_into(w.jpg_in_file, &bytes, Unsized::kLeave)
                ? FileHead::kWhole
                : FileHead::kLeft;
    } catch (const OSError&) {
      if (layout.coco) throw;
      readable = false;
      got = FileHead::kLeft;
    }
  }
  const bool read_here = got == FileHead::kWhole;
  // Several scales need the whole picture, decoded once for them all.
  if (read_here && decode != CodecPath::kOpenCV && !recipe.multi_scale()) {
    switch (
        stream_sample(layout, bytes, nullptr, writes, w, emit, options.jobs)) {
      case Streamed::kDone:
        if (w.decisions) {
          // The stream never held the whole picture: the preview decodes
          // the bytes already read once more, reduced where the picture is
          // too large to decode whole (beyond OpenCV's cap).
          cv::Mat picture = read_picture(w.jpg_in_file, &bytes, decode,
                                         !recipe.ignore_orientation);
          if (picture.empty()) {
            picture = decode_reduced(bytes, recipe.preview_width);
          }
          w.preview_png = encode_png(
              draw_preview(picture, *w.decisions, recipe.preview_width));
          w.decisions.reset();
        }
        return;
      case Streamed::kNotDecodable:
        decode = CodecPath::kOpenCV;  // the fast decoder meets the same
        break;
      case Streamed::kTakeWholePicture:
        break;
    }
  }
  const cv::Mat picture =
      readable ? read_picture(w.jpg_in_file, read_here ? &bytes : nullptr,
                              decode, !recipe.ignore_orientation)
               : cv::Mat();
  // Pictures the fast decoder may read are decoded whole by it; the
  // others go to OpenCV.
  int width = 0, height = 0;
  w.picture_path = read_here && decode != CodecPath::kOpenCV &&
                           fast_path_size(bytes, &width, &height)
                       ? PicturePath::kWholePicture
                       : PicturePath::kFallback;
  const Tiling tiling = tile_picture(picture, layout);
  if (recipe.multi_scale()) {
    tile_scales(layout, options, picture, poll, w, emit);
    return;
  }
  clip_tiles(layout, tiling, poll, w, [&](TileOutput&& t) {
    if (!encode_tile_as(recipe.tile_format,
                        tile_pixels(picture, t.position, recipe.pad_value),
                        &t.jpeg, options.codec, recipe.quality)) {
      throw OSError(EIO, t.jpg_out_file);
    }
    if (recipe.lossless) ++w.reencoded_tiles;
    emit(std::move(t));
  });
  if (w.decisions) {
    w.preview_png =
        encode_png(draw_preview(picture, *w.decisions, recipe.preview_width));
    w.decisions.reset();
  }
}

}  // namespace morvell

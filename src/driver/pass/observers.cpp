/*
 * Turns the pass's events into what its listeners keep: dataset images, records, counts, previews,
 * published values and printed lines. Tile events are taken in as they come, while whatever needs
 * the whole sample waits for its end. Listeners with state per sample reset it when a sample
 * begins, so that event must come before the sample's tiles.
 */
#include "driver/pass/observers.h"

namespace morvell {

void CocoObserver::tile_committed(const TileOutput& t) {
  coco_.add(CocoImage{t.new_name + path_splitext(t.jpg_out_file).second,
                      t.position.x2 - t.position.x1,
                      t.position.y2 - t.position.y1, t.sample, t.position.x1,
                      t.position.y1},
            t.objects);
}

// Needs no look at the tile, since only the one heard last is ever withdrawn.
void CocoObserver::tile_withdrawn(const TileOutput&) { coco_.withdraw_last(); }

void RecordsObserver::tile_committed(const TileOutput& t) {
  if (!records_.active()) return;
  TileRecord r{t.new_name, t.sample, t.position, t.source_w, t.source_h,
               t.boxes,    t.empty,  t.scale,    {},         ""};
  // A tile without a map place keeps the empty transform and crs set above.
  if (t.map_place) {
    r.geotransform = t.map_place->transform;
    r.crs = t.map_place->crs;
  }
  records_.add(r);
}

void CountsObserver::tile_committed(const TileOutput& tile) {
  ++counts_.tiles;
  counts_.empty_tiles += tile.empty;
  counts_.boxes += tile.counts;
}

void CountsObserver::sample_ends(const SampleEnd& end) {
  // Tiles of a failed sample were counted as they were committed and stay counted; only the totals
  // per sample are left out.
  if (end.failed) return;
  const SampleWork& w = end.work;
  ++counts_.samples;
  counts_.boxes += w.skipped;
  counts_.add_picture(w.picture_path);
  counts_.copied_tiles += w.copied_tiles;
  counts_.lossless_tiles += w.lossless_tiles;
  counts_.reencoded_tiles += w.reencoded_tiles;
}

void PreviewObserver::sample_begins(std::size_t) {
  sample_ = RunCounts();
  sample_.samples = 1;
}

void PreviewObserver::tile_committed(const TileOutput& tile) {
  ++sample_.tiles;
  sample_.empty_tiles += tile.empty;
  sample_.boxes += tile.counts;
}

void PreviewObserver::sample_ends(const SampleEnd& end) {
  if (end.failed || end.work.preview_png.empty()) return;
  // Works on a copy, so the skipped boxes go to the preview without changing the running tally.
  RunCounts counts = sample_;
  counts.boxes += end.work.skipped;
  previews_.add(end.work.name, end.work.preview_png, counts);
}

void ValuesObserver::sample_begins(std::size_t i) {
  values_.has_sample = true;
  values_.i = static_cast<std::int64_t>(i);
  values_.splits_num = 0;
}

void ValuesObserver::written(const TileOutput& t) {
  values_.idx = t.idx;
  values_.position = t.position;
  values_.new_name = t.new_name;
  values_.xml_out_file = t.label_out_file;
  values_.jpg_out_file = t.jpg_out_file;
  values_.has_written = true;
}

void ValuesObserver::tile_committed(const TileOutput& tile) {
  written(tile);
  ++values_.splits_num;
}

void ValuesObserver::sample_ends(const SampleEnd& end) {
  const SampleWork& w = end.work;
  // The failed tile's names are published, but splits_num does not count it.
  if (end.failed_tile != nullptr) written(*end.failed_tile);
  // The sample's names, as they stand once it was read, done or not.
  values_.name = w.name;
  values_.ext = w.ext;
  values_.jpg_in_file = w.jpg_in_file;
  // A failed sample, or one with no tile, leaves the remaining values as earlier events set them.
  if (end.failed || !w.has_tile) return;
  values_.has_tile = true;
  values_.idx = w.last_idx;
  values_.position = w.last_position;
  values_.xml_in_file = w.label_in_file;
}

void ProgressLines::sample_begins(std::size_t i) {
  // The list index starts at 0 and the printed position at 1.
  position_ = static_cast<std::int64_t>(i) + 1;
  tiles_ = 0;
}

void ProgressLines::tile_committed(const TileOutput&) { ++tiles_; }

void ProgressLines::sample_ends(const SampleEnd& end) {
  if (end.failed) return;
  console_.print_line(
      format_progress(position_, count_, end.work.name, tiles_));
}

}  // namespace morvell

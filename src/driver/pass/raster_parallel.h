// One raster's tiles read on several threads (raster_tiles_in_parallel()),
// for raster_sample(). Internal to the pass.
//
// The tiles to write are found first, as one thread would find them (the
// annotation clipped, --keep-empty's choice made); they are then dealt out
// in runs to threads that each open the raster themselves (a GDAL dataset
// serves one thread), take the next run when done with one, and read, test
// for nodata, encode and stage each tile of it. Where the file's blocks are
// no taller than a row of tiles and narrower than the raster (a tiled
// raster), a run is a few neighbouring tiles of one row, so that every
// thread has work to the end; elsewhere (strips, or blocks that several
// rows of tiles cross) it is a band, the whole rows of tiles that cross the
// same row of blocks, which one thread then decodes once. The calling thread
// meets the tiles in index order as one thread does, waiting for each, and
// hands it on: the same files, names, counts and records, and the failure
// of the first tile that fails, with the tiles before it handed on and
// nothing of those after it left.
#pragma once

#include <functional>
#include <memory>

#include "codec/raster.h"
#include "driver/pass/sample_work.h"
#include "driver/setup.h"
#include "host/paths.h"
#include "tiling/tiling.h"

namespace morvell {

// Encodes tile t from its window (t.jpeg) and, where `place` is given,
// gives it its place on the map: a world file and a .aux.xml beside a JPEG
// or PNG tile, or its GeoTIFF tags. Throws OSError naming the tile when it
// cannot be encoded.
void encode_raster_tile(const Recipe& recipe,
                        const std::shared_ptr<const MapPlace>& place,
                        const cv::Mat& window, TileOutput& t);

// The tiles of `raster` (the sample w's picture, tiled by `tiling`) read on
// up to `threads` threads and handed to `emit` in index order, `poll`
// called on this thread while it waits. Fewer threads are taken where the
// block cache would not hold the blocks their rows cross, and no more than
// a fixed budget of memory affords for their windows. Returns false,
// having handed on nothing and left w as it was, where the raster is cut on
// one thread instead: one thread, no more tiles to write than threads, or
// a failure while finding them (which the caller then meets itself, in its
// place). Otherwise throws what one thread would, at the same tile.
bool raster_tiles_in_parallel(const Layout& layout,
                              const std::function<void()>& poll,
                              AtomicWrites& writes, SampleWork& w,
                              const EmitTile& emit, const RasterFile& raster,
                              const Tiling& tiling,
                              const std::shared_ptr<const MapPlace>& place,
                              int threads);

}  // namespace morvell

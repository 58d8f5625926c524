// The sample whose picture is a raster (a TIFF, codec/raster.h): each tile
// to write is read from the file as its own window and encoded, so the
// raster is never held whole. A tile wholly in the raster's nodata area is
// not written. Where the raster has a place on the map, each JPEG or PNG
// tile gets a world file (.jgw, .pgw) and a .aux.xml beside its picture, a
// TIFF tile its geotransform and CRS inside (a GeoTIFF), and every tile
// carries the sample's place for the manifest.
//
// A raster of more tiles than `threads` is read on several threads, each
// with its own GDAL dataset and a run of tiles at a time
// (driver/pass/raster_parallel.h): the same files, names, counts and
// failures as on one.
#pragma once

#include <functional>
#include <string>

#include "driver/pass/sample_work.h"
#include "driver/setup.h"
#include "host/paths.h"

namespace morvell {

// Tiles the sample w.name whose picture is w.jpg_in_file, handing every
// tile to write to `emit` in index order. A raster of many tiles has each
// staged through `writes` as it is encoded, so that its tiles wait on disk
// rather than in memory. Throws the codec's errors (the file named) and
// those of clip_tiles(), at the first failure.
void raster_sample(const Layout& layout, const std::function<void()>& poll,
                   AtomicWrites& writes, SampleWork& w, const EmitTile& emit,
                   int threads = 1);

}  // namespace morvell

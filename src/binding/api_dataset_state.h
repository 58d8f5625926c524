// A Dataset's settings and index as bytes, for pickling (the scaled
// pictures and the rasters' datasets its readers keep are not among
// them): state_bytes()
// writes them, read_state() reads them back and throws ValueError for
// bytes that are not a state it wrote. No host object is touched.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/tile_index.h"

namespace morvell::binding {

struct DatasetState {
  std::string root, layout;
  int pad_value = 0;
  bool rgb = false;
  bool apply_orientation = true;
  std::vector<std::string> classes;
  TileIndex index;
  // The pixels of a multi-scale index's tiles, with the pictures they were
  // last read from: a process's own, never pickled.
  std::unique_ptr<ScaledTileReader> scaled_tiles =
      std::make_unique<ScaledTileReader>();
  // The GDAL datasets its rasters' tiles are read through: the process's
  // own, never pickled.
  std::unique_ptr<RasterTileReader> raster_tiles =
      std::make_unique<RasterTileReader>();
};

std::string state_bytes(const DatasetState& state);
DatasetState read_state(const std::string& bytes);

}  // namespace morvell::binding

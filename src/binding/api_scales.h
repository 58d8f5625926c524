// The scales keyword of tile_rects(), slice() and Dataset: the program's
// --scales, read by its own parser (cli/option_values.h), and the tiles of
// a picture at each scale in the program's order, scale by scale.
//
//   scales  a sequence of real numbers 0 < S < 10, none repeated, one
//           such number, or the program's text ("0.5,1"); 1 (or (1,)),
//           the default, is the picture as it is, and the results keep
//           their single-scale form.
//
// A picture at scale S is max(1, round(W * S)) x max(1, round(H * S))
// pixels (tiling/scales.h); slice() resizes a numpy picture as the pass
// resizes a decoded one (resize_to_scale()).
//
// Errors: ValueError with the program's words for a bad scale
// ("tile_rects(): scales takes scales S with 0 < S < 10, ..."), TypeError
// for a value that is neither text nor a sequence of real numbers, or for a
// picture whose dtype the resize does not take.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/api_options.h"
#include "binding/api_tiles.h"
#include "binding/pyref.h"
#include "host/position.h"

namespace morvell::binding {

// The scales given ({1} where absent or None); `function` names the caller.
std::vector<double> read_scales(const char* function, PyObject* value);

// The tiles of a width x height picture at each scale, scale by scale:
// each rectangle in the pixels of the picture resized by its scale, and
// the index of that scale among `scales`. Needs no host object.
struct ScaledRects {
  std::vector<TilePosition> rects;
  std::vector<std::int64_t> scale;  // one per rectangle
};
ScaledRects scaled_tile_positions(const char* function, std::int64_t width,
                                  std::int64_t height, const TileRecipe& recipe,
                                  const std::vector<double>& scales);

// The rectangles as tile_rects() gives them: rects_array()'s (N, 4) for the
// scales {1}, else (N, 5) int64 of x1, y1, x2, y2 and the scale's index.
PyRef scaled_rects_array(const ScaledRects& rects,
                         const std::vector<double>& scales);

// `picture` resized by `scale` (!= 1), as a new numpy array of its dtype
// and channels: uint8, uint16, int16, float32 or float64, 1 to 4 channels.
// The resize runs with the GIL released.
Picture resized_picture(const char* function, const Picture& picture,
                        double scale);

}  // namespace morvell::binding

/*
 * Turns the scales argument into numbers, cuts a picture's tiles at each scale and resizes a numpy
 * picture through OpenCV. ScaledRects carries the result of the cutting as two parallel vectors, a
 * rectangle and the index of its scale, which scaled_rects_array() then writes out as rows.
 * scaled_tile_positions() works on plain numbers and may run without the GIL, while the other
 * functions handle host objects and need it on entry.
 */
#include "binding/api_scales.h"

#include <climits>
#include <opencv2/core/mat.hpp>

#include "binding/arrays.h"
#include "cli/option_values.h"
#include "host/errors.h"
#include "host/numbers.h"
#include "tiling/scales.h"

namespace morvell::binding {

namespace {

// The dtypes the resize takes, with OpenCV's depth of each.
struct Depth {
  // Compared with str(dtype) of the picture, and used again to name the dtype of the resized
  // array.
  const char* dtype;
  int depth;
};
// A dtype added here must also be added to the TypeError text in resized_picture().
constexpr Depth kDepths[] = {{"uint8", CV_8U},
                             {"uint16", CV_16U},
                             {"int16", CV_16S},
                             {"float32", CV_32F},
                             {"float64", CV_64F}};

// Beyond this a side cannot be a cv::Mat's, nor a scaled side be exact.
constexpr double kMaxSide = static_cast<double>(INT_MAX);

std::string text_of(PyObject* value) {
  PyRef text = check(PyObject_Str(value));
  return read_text(text.get(), "str");
}

}  // namespace

std::vector<double> read_scales(const char* function, PyObject* value) {
  if (absent(value)) return {1.0};
  const std::string where = std::string(function) + "(): scales";
  // Tested first because a str is a sequence too, and would otherwise be taken character by
  // character.
  if (PyUnicode_Check(value)) {
    return parse_scales(read_text(value, where), where);
  }
  // Written as the program's text and read by its parser, so that both
  // take and refuse the same scales in the same words. The shortest text
  // of each reads back as the number given.
  if (!PyBool_Check(value) && !PySequence_Check(value) &&
      PyNumber_Check(value)) {
    // A numpy array passes PyNumber_Check as well, so the sequence test above leaves it to the
    // branch below.
    return parse_scales(fixed_text(read_real(value, where)), where);
  }
  // A bool also ends up here, and numbers_text() refuses it as no sequence.
  return parse_scales(
      numbers_text(value, where,
                   "a scale, a sequence of scales or the program's text "
                   "('0.5,1')"),
      where);
}

ScaledRects scaled_tile_positions(const char* function, std::int64_t width,
                                  std::int64_t height, const TileRecipe& recipe,
                                  const std::vector<double>& scales) {
  ScaledRects out;
  for (std::size_t k = 0; k < scales.size(); ++k) {
    const double s = scales[k];
    // Tested on the unrounded product, before scaled_side() is called: a width of 300,000,000 at
    // scale 8 gives 2,400,000,000, above 2,147,483,647. Negating the whole condition refuses a NaN
    // as well.
    if (!(static_cast<double>(width) * s <= kMaxSide &&
          static_cast<double>(height) * s <= kMaxSide)) {
      throw ValueError(std::string(function) + "(): a " +
                       std::to_string(width) + " x " + std::to_string(height) +
                       " picture at scale " + scale_text(s) +
                       " is beyond 2**31 - 1 pixels a side");
    }
    std::vector<TilePosition> rects;
    try {
      rects = tile_positions(function, scaled_side(width, s),
                             scaled_side(height, s), recipe);
    } catch (const ValueError& e) {
      // With the single scale 1 the message already names the caller's own picture, so the error
      // goes on unchanged.
      if (!is_multi_scale(scales)) throw;
      // The picture named is the resized one: say which scale made it.
      throw ValueError(std::string(e.what()) + " (" + std::to_string(width) +
                       " x " + std::to_string(height) + " at scale " +
                       scale_text(s) + ")");
    }
    // The limit holds for all scales together. Subtracting cannot wrap, since this test keeps
    // out.rects within kMaxTiles: after 40,000,000 tiles, 27,108,864 are left for the later
    // scales.
    if (rects.size() > static_cast<std::size_t>(kMaxTiles) - out.rects.size()) {
      throw MemoryError(std::string(function) + "(): more than " +
                        std::to_string(kMaxTiles) + " tiles over the scales");
    }
    out.rects.insert(out.rects.end(), rects.begin(), rects.end());
    // Both vectors must grow by the same number. Four tiles at the first scale and one at the
    // second give the indices 0, 0, 0, 0, 1.
    out.scale.insert(out.scale.end(), rects.size(),
                     static_cast<std::int64_t>(k));
  }
  return out;
}

PyRef scaled_rects_array(const ScaledRects& r,
                         const std::vector<double>& scales) {
  if (!is_multi_scale(scales)) return rects_array(r.rects);
  return new_array(
      "int64", {static_cast<Py_ssize_t>(r.rects.size()), 5}, [&](void* data) {
        auto* out = static_cast<std::int64_t*>(data);
        for (std::size_t k = 0; k < r.rects.size(); ++k) {
          const TilePosition& p = r.rects[k];
          // The order in this list is the order of the columns, and the first four must agree with
          // rects_array().
          for (std::int64_t v : {p.x1, p.y1, p.x2, p.y2, r.scale[k]}) {
            *out++ = v;
          }
        }
      });
}

// Both cv::Mat objects are headers over numpy's memory, so OpenCV reads the source and writes the
// result in place. The picture must have passed read_picture(), which ensures two or three axes.
Picture resized_picture(const char* function, const Picture& picture,
                        double scale) {
  PyRef np = numpy_module();
  // The cv::Mat below is given no row step and so expects packed rows. A strided view such as
  // img[:, ::2] is copied here.
  PyRef contiguous = check(PyObject_CallMethod(np.get(), "ascontiguousarray",
                                               "(O)", picture.img.get()));
  PyRef dtype = check(PyObject_GetAttrString(contiguous.get(), "dtype"));
  PyRef native = check(PyObject_GetAttrString(dtype.get(), "isnative"));
  const std::string name = text_of(dtype.get());
  const Depth* depth = nullptr;
  for (const Depth& d : kDepths) {
    if (name == d.dtype) depth = &d;
  }
  if (depth == nullptr || native.get() != Py_True) {
    throw TypeError(std::string(function) +
                    "(): img must be uint8, uint16, int16, float32 or "
                    "float64 in native byte order to be resized by scales, "
                    "not " +
                    name);
  }
  PyRef shape = check(PyObject_GetAttrString(contiguous.get(), "shape"));
  const Py_ssize_t ndim = PyTuple_Size(shape.get());
  const std::int64_t channels =
      ndim == 3 ? read_int(PyTuple_GET_ITEM(shape.get(), 2), "img.shape[2]")
                : 1;
  if (channels < 1 || channels > 4) {
    throw ValueError(std::string(function) +
                     "(): img must have 1 to 4 channels to be resized by "
                     "scales, not " +
                     std::to_string(channels));
  }
  // Guards the casts to int for the source cv::Mat, which would otherwise change the value.
  if (picture.width > INT_MAX || picture.height > INT_MAX) {
    throw ValueError(std::string(function) +
                     "(): img is beyond 2**31 - 1 pixels a side to be "
                     "resized by scales");
  }
  Picture out;
  out.width = scaled_side(picture.width, scale);
  out.height = scaled_side(picture.height, scale);
  if (static_cast<double>(out.width) > kMaxSide ||
      static_cast<double>(out.height) > kMaxSide) {
    throw ValueError(std::string(function) + "(): img at scale " +
                     scale_text(scale) + " is beyond 2**31 - 1 pixels a side");
  }
  std::vector<Py_ssize_t> dims{static_cast<Py_ssize_t>(out.height),
                               static_cast<Py_ssize_t>(out.width)};
  // A third axis is kept even for one channel: (100, 80, 1) at scale 0.5 becomes (50, 40, 1).
  if (ndim == 3) dims.push_back(static_cast<Py_ssize_t>(channels));
  Py_buffer view{};
  // Asks for no writable buffer, so a read-only picture works too. The view has no destructor, so
  // both the normal path and the catch below must release it.
  check_status(PyObject_GetBuffer(contiguous.get(), &view, PyBUF_C_CONTIGUOUS));
  const int type = CV_MAKETYPE(depth->depth, static_cast<int>(channels));
  try {
    out.img = new_array(depth->dtype, dims, [&](void* data) {
      const cv::Mat source(static_cast<int>(picture.height),
                           static_cast<int>(picture.width), type, view.buf);
      cv::Mat resized(static_cast<int>(out.height), static_cast<int>(out.width),
                      type, data);
      // Also ends when an exception leaves the lambda, so the GIL is held again before
      // PyBuffer_Release() runs.
      const ReleasedGil released;
      resize_to_scale(source, scale, &resized);
      // OpenCV reallocates an output whose size or type does not fit, which would leave the numpy
      // array unwritten.
      if (resized.data != data) {
        throw RuntimeError(std::string(function) +
                           "(): the resize did not write the array made "
                           "for it");
      }
    });
  } catch (...) {
    PyBuffer_Release(&view);
    throw;
  }
  PyBuffer_Release(&view);
  return out;
}

}  // namespace morvell::binding

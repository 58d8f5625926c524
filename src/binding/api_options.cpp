/*
 * Reads the host's arguments into the program's own option types, with errors that name the
 * function and argument. The small readers (read_int, read_real, read_text, read_size) check the
 * type of one value and convert it; the larger ones build a TileRecipe, KeepRule, RasterScale or
 * MergeOptions from them and check ranges and combinations. An argument that is absent leaves the
 * target's default in place. tile_positions() then lays a finished recipe over a picture. All but
 * that one touch host objects and need the GIL.
 */
#include "binding/api_options.h"

#include <cmath>

#include "cli/option_values.h"
#include "host/errors.h"
#include "host/numbers.h"

namespace morvell::binding {

namespace {

// The message in read_side() spells this number out, so the two must change together.
constexpr std::int64_t kMaxTileSide =
    65500;  // JPEG's own limit, as the program

std::string type_name(PyObject* value) { return Py_TYPE(value)->tp_name; }

// The name used in messages: "merge" and "metric" give "merge(): metric".
std::string arg(const char* function, const char* name) {
  return std::string(function) + "(): " + name;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The value as the host writes it.
std::string repr(PyObject* value) {
  // read_text() copies the characters before the PyRef drops the host's string.
  PyRef text = check(PyObject_Repr(value));
  return read_text(text.get(), "repr");
}

// The type decides the unit. The texts "64px" and "0.2" give 64 pixels and a ratio of 0.2; an
// integer is pixels and a float is a ratio, so 1 is one pixel while 1.0 is refused. Whether the
// pixels fit the tile is checked by read_tile_recipe(), which knows its size.
Overlap read_overlap(const std::string& where, PyObject* value) {
  Overlap o;
  if (PyUnicode_Check(value)) {
    const std::string text = read_text(value, where);
    const std::string wants =
        " must be a fraction 0 <= R < 1 or whole pixels as 'Npx', not ";
    // A bare "px" has no number before it; it falls through to the ratio's parser.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "px") == 0) {
      const auto px =
          plain_number<std::int64_t>(text.substr(0, text.size() - 2));
      if (!px || *px < 0) throw ValueError(where + wants + quoted(text));
      o.in_pixels = true;
      o.pixels = *px;
      return o;
    }
    const auto r = plain_number<double>(text);
    // The negated comparisons refuse NaN as well, which compares false with everything.
    if (!r || !(*r >= 0) || !(*r < 1)) {
      throw ValueError(where + wants + quoted(text));
    }
    o.ratio = *r;
    return o;
  }
  // A bool also passes this test, and read_int() then refuses it with a TypeError.
  if (!PyFloat_Check(value) && PyIndex_Check(value)) {
    o.in_pixels = true;
    o.pixels = read_int(value, where);
    if (o.pixels < 0) {
      throw ValueError(where + " must be at least 0 pixels, not " +
                       std::to_string(o.pixels));
    }
    return o;
  }
  o.ratio = read_real(value, where);
  if (!(o.ratio >= 0) || !(o.ratio < 1)) {
    throw ValueError(where + " must be a fraction 0 <= R < 1, not " +
                     repr(value));
  }
  return o;
}

EdgePolicy read_edge(const std::string& where, PyObject* value) {
  const std::string text = read_text(value, where);
  for (EdgePolicy p : {EdgePolicy::kShift, EdgePolicy::kPad,
                       EdgePolicy::kPartial, EdgePolicy::kDrop}) {
    // Compared with the names the program itself gives the policies, so the spellings accepted
    // follow edge_policy_name(); the error text below lists them by hand.
    if (text == edge_policy_name(p)) return p;
  }
  throw ValueError(where +
                   " must be 'shift', 'pad', 'partial' or 'drop', not " +
                   quoted(text));
}

std::int64_t read_side(const std::string& where, PyObject* value) {
  const std::int64_t side = read_int(value, where);
  if (side < 1 || side > kMaxTileSide) {
    throw ValueError(where + " must be whole pixels from 1 to 65500, not " +
                     std::to_string(side));
  }
  return side;
}

}  // namespace

// Takes what the host can use as an index, such as a NumPy integer, but no bool, which is an int
// to Python and would pass as 0 or 1. Floats are refused rather than cut short.
std::int64_t read_int(PyObject* value, const std::string& where) {
  if (PyBool_Check(value) || !PyIndex_Check(value)) {
    throw TypeError(where + " must be an integer, not " + type_name(value));
  }
  PyRef index = check(PyNumber_Index(value));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is also a valid value, so only a pending exception makes it an error. Overflow returns -1
  // too, but sets the flag instead of an exception, hence the separate test after this one.
  if (v == -1 && PyErr_Occurred()) throw PythonErrorPending{};
  if (overflow != 0) throw OverflowError(where + " does not fit in 64 bits");
  return v;
}

// Lets NaN and infinity through, so callers must do their range checks in a form that NaN fails.
double read_real(PyObject* value, const std::string& where) {
  if (PyBool_Check(value) || PyUnicode_Check(value) ||
      !(PyFloat_Check(value) || PyNumber_Check(value))) {
    throw TypeError(where + " must be a real number, not " + type_name(value));
  }
  const double v = PyFloat_AsDouble(value);
  // -1.0 can be the real value; the pending exception tells the two apart.
  if (v == -1.0 && PyErr_Occurred()) throw PythonErrorPending{};
  return v;
}

std::string read_text(PyObject* value, const std::string& where) {
  if (!PyUnicode_Check(value)) {
    throw TypeError(where + " must be a str, not " + type_name(value));
  }
  Py_ssize_t size = 0;
  // The buffer belongs to the host's string, so it is copied on return. The size is passed along,
  // so a NUL inside the text does not end it. A str that has no UTF-8 form, such as a lone
  // surrogate, fails here and the host's own exception is kept.
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) throw PythonErrorPending{};
  return std::string(utf8, static_cast<std::size_t>(size));
}

// Any two items the host can list are taken, each read by read_int(), so a bad one is named as
// "[0]" or "[1]".
std::pair<std::int64_t, std::int64_t> read_size(PyObject* value,
                                                const std::string& where) {
  PyRef seq(PySequence_Fast(value, ""));
  if (!seq || PySequence_Fast_GET_SIZE(seq.get()) != 2) {
    // A value that is no sequence leaves the host's exception pending; it is cleared so that the
    // TypeError below takes its place.
    PyErr_Clear();
    throw TypeError(where + " must be (width, height), two integers");
  }
  const std::int64_t w =
      read_int(PySequence_Fast_GET_ITEM(seq.get(), 0), where + "[0]");
  const std::int64_t h =
      read_int(PySequence_Fast_GET_ITEM(seq.get(), 1), where + "[1]");
  if (w < 1 || h < 1) {
    throw ValueError(where + " must be at least 1 x 1 pixels, not " +
                     std::to_string(w) + " x " + std::to_string(h));
  }
  return {w, h};
}

// The order of the steps matters: the overlap is checked against the tile's size, the edge against
// the overlap, and the pad value against the edge, so each must be settled before the next is
// read.
TileRecipe read_tile_recipe(const char* function, const GeometryArgs& a) {
  TileRecipe r;
  Geometry& g = r.geometry;
  // Equal when both are given or both are missing; either way the mode is undecided.
  if (absent(a.tile_size) == absent(a.splits)) {
    throw TypeError(std::string(function) +
                    "() takes one of tile_size (size mode) and splits (grid "
                    "mode)");
  }
  if (!absent(a.tile_size)) {
    const std::string where = arg(function, "tile_size");
    g.size_mode = true;
    // The default of size mode, which an edge argument replaces further down.
    g.edge = EdgePolicy::kShift;
    // One integer makes a square tile. A bool goes to the other branch, where it is refused
    // because it is no pair.
    if (PyIndex_Check(a.tile_size) && !PyBool_Check(a.tile_size)) {
      g.tile_w = g.tile_h = read_side(where, a.tile_size);
    } else {
      PyRef seq(PySequence_Fast(a.tile_size, ""));
      if (!seq || PySequence_Fast_GET_SIZE(seq.get()) != 2) {
        PyErr_Clear();
        throw TypeError(where + " must be an integer or (width, height), not " +
                        type_name(a.tile_size));
      }
      g.tile_w = read_side(where, PySequence_Fast_GET_ITEM(seq.get(), 0));
      g.tile_h = read_side(where, PySequence_Fast_GET_ITEM(seq.get(), 1));
    }
  } else {
    const std::string where = arg(function, "splits");
    r.splits = read_int(a.splits, where);
    if (r.splits < 1) {
      throw ValueError(where + " must be at least 1, not " +
                       std::to_string(r.splits));
    }
  }
  if (!absent(a.overlap)) {
    g.overlap = read_overlap(arg(function, "overlap"), a.overlap);
  }
  // With such an overlap the next tile would not move forward: 500 pixels on a 640 x 480 tile is
  // refused for its height. A ratio is below 1 already, and grid mode has no tile size to compare
  // with here.
  if (g.size_mode && g.overlap.in_pixels &&
      (g.overlap.pixels >= g.tile_w || g.overlap.pixels >= g.tile_h)) {
    throw ValueError(
        arg(function, "overlap") + " of " + std::to_string(g.overlap.pixels) +
        " pixels is not less than the tile, " + std::to_string(g.tile_w) +
        " x " + std::to_string(g.tile_h));
  }
  if (!absent(a.edge)) {
    g.edge = read_edge(arg(function, "edge"), a.edge);
    if (!g.size_mode && g.overlap.is_zero()) {
      throw ValueError(arg(function, "edge") +
                       " needs an overlap in grid mode: without one every "
                       "cell lies inside the picture");
    }
  }
  if (!absent(a.pad_value)) {
    const std::string where = arg(function, "pad_value");
    const std::int64_t v = read_int(a.pad_value, where);
    if (v < 0 || v > 255) {
      throw ValueError(where + " must be from 0 to 255, not " +
                       std::to_string(v));
    }
    // Tested on the edge now in force, so a pad value that would have no effect is an error.
    if (g.edge != EdgePolicy::kPad) {
      throw ValueError(where + " needs edge='pad'");
    }
    r.pad_value = static_cast<int>(v);
  }
  return r;
}

// Refuses what cannot be tiled before it lays out the tiles. They are returned in the order the
// tiling visits them.
std::vector<TilePosition> tile_positions(const char* function,
                                         std::int64_t width,
                                         std::int64_t height,
                                         const TileRecipe& recipe) {
  if (!recipe.geometry.size_mode) {
    const Grid grid(width, height, recipe.splits);
    if (!grid.tiles_have_pixels()) {
      throw ValueError(
          std::string(function) + "(): splits " +
          std::to_string(recipe.splits) + " leaves tiles without pixels in a " +
          std::to_string(width) + " x " + std::to_string(height) + " picture");
    }
  }
  const Tiling tiling(width, height, recipe.splits, recipe.geometry);
  // Asked before the vector is filled, so that a tiny tile on a huge picture fails at once instead
  // of using up memory.
  if (!tiling.count_at_most(kMaxTiles)) {
    throw MemoryError(std::string(function) + "(): more than " +
                      std::to_string(kMaxTiles) + " tiles in a " +
                      std::to_string(width) + " x " + std::to_string(height) +
                      " picture");
  }
  std::vector<TilePosition> out;
  tiling.for_each_visited(
      [&](std::int64_t, const TilePosition& pos) { out.push_back(pos); });
  return out;
}

// min_visibility is read first, because 'difficult' depends on it.
KeepRule read_keep_rule(const char* function, PyObject* min_visibility,
                        PyObject* cut_boxes) {
  KeepRule rule;
  if (!absent(min_visibility)) {
    const std::string where = arg(function, "min_visibility");
    const double v = read_real(min_visibility, where);
    if (!(v > 0) || !(v <= 1)) {
      throw ValueError(where + " must be a fraction 0 < V <= 1, not " +
                       repr(min_visibility));
    }
    rule.min_visibility = v;
  }
  if (!absent(cut_boxes)) {
    const std::string where = arg(function, "cut_boxes");
    const std::string mode = read_text(cut_boxes, where);
    if (mode != "drop" && mode != "difficult") {
      throw ValueError(where + " must be 'drop' or 'difficult', not " +
                       quoted(mode));
    }
    rule.mark_difficult = mode == "difficult";
    // A given fraction is above 0, so 0 here can only be the rule's default: no min_visibility was
    // passed.
    if (rule.mark_difficult && rule.min_visibility == 0) {
      throw ValueError(where + "='difficult' needs min_visibility");
    }
  }
  return rule;
}

std::optional<RasterScale> read_rescale(const char* function, PyObject* value) {
  if (absent(value)) return std::nullopt;
  const std::string where = arg(function, "rescale");
  if (PyUnicode_Check(value))
    return parse_rescale(read_text(value, where), where);
  // Written as the program's text and read by its parser, so that both
  // take and refuse the same values in the same words.
  return parse_rescale(
      numbers_text(value, where,
                   "(MIN, MAX) or the program's text ('MIN,MAX')"),
      where);
}

// Joins the numbers with commas and no spaces. How many there are is not checked here, and an
// empty sequence gives an empty text; that is left to whoever parses it.
std::string numbers_text(PyObject* value, const std::string& where,
                         const std::string& wants) {
  // A sequence, in order: a set has none.
  PyRef seq(PySequence_Check(value) ? PySequence_Fast(value, "") : nullptr);
  if (!seq) {
    PyErr_Clear();
    throw TypeError(where + " must be " + wants + ", not " + type_name(value));
  }
  std::string text;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t k = 0; k < n; ++k) {
    // The item is borrowed from seq, which keeps it alive during the call. A bad item is named by
    // its place, such as "[1]".
    const double v = read_real(PySequence_Fast_GET_ITEM(seq.get(), k),
                               where + "[" + std::to_string(k) + "]");
    if (k > 0) text += ',';
    text += fixed_text(v);
  }
  return text;
}

// Each option is read on its own, and one left out keeps the default of MergeOptions.
merge::MergeOptions read_merge_options(const char* function, PyObject* method,
                                       PyObject* metric, PyObject* threshold,
                                       PyObject* class_agnostic) {
  using merge::MatchMetric;
  using merge::MergeMode;
  merge::MergeOptions o;
  if (!absent(method)) {
    const std::string where = arg(function, "method");
    const std::string m = read_text(method, where);
    if (m == "seam") {
      o.mode = MergeMode::kSeam;
    } else if (m == "nms") {
      o.mode = MergeMode::kNms;
    } else if (m == "nmm") {
      o.mode = MergeMode::kNmm;
    } else if (m == "none") {
      o.mode = MergeMode::kNone;
    } else {
      throw ValueError(where + " must be 'seam', 'nms', 'nmm' or 'none', not " +
                       quoted(m));
    }
  }
  if (!absent(metric)) {
    const std::string where = arg(function, "metric");
    const std::string m = read_text(metric, where);
    if (m != "iou" && m != "ios") {
      throw ValueError(where + " must be 'iou' or 'ios', not " + quoted(m));
    }
    o.metric = m == "iou" ? MatchMetric::kIou : MatchMetric::kIos;
  }
  if (!absent(threshold)) {
    const std::string where = arg(function, "threshold");
    o.threshold = read_real(threshold, where);
    // Open at 0 and closed at 1: a threshold of 1 passes, 0 does not, and neither does NaN.
    if (!(o.threshold > 0 && o.threshold <= 1)) {
      throw ValueError(where + " must lie in (0, 1], not " + repr(threshold));
    }
  }
  // Tests for null alone, unlike the others: any value is taken by its truth, so None counts as
  // false.
  if (class_agnostic != nullptr) {
    const int truth = PyObject_IsTrue(class_agnostic);
    // The truth test can itself raise and then returns -1, so the status is checked before it is
    // used as an answer.
    check_status(truth);
    o.class_agnostic = truth == 1;
  }
  return o;
}

}  // namespace morvell::binding

/*
 * Reads the objects of an annotation document into a list of boxes, fits each one to a tile and
 * writes the results back. BoxSet::clip() chooses the rule: an object with polygons goes to
 * polygon_clip(), a plain box to visibility_clip() when a minimum visibility is set and to
 * clip_box() otherwise. Results are matched to objects by position, so apply() needs a document
 * whose root objects stand in the same order as those the set was built from. Edges go in as
 * picture coordinates and come out relative to the tile's corner.
 */
#include "annotation/clip.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "host/errors.h"
#include "host/numbers.h"
#include "host/text.h"

namespace morvell {

namespace {

// numpy's maximum and minimum of two scalars: a NaN operand gives NaN.
double np_maximum(double a, double b) {
  // Without this test a NaN in `a` would be lost: the comparison is false and `b` would be
  // returned.
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  return a > b ? a : b;
}

double np_minimum(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  return a < b ? a : b;
}

// The order is shared: read_box() fills Box from it and apply() lists its edges the same way.
constexpr const char* kCoordinates[4] = {"xmin", "ymin", "xmax", "ymax"};

// Collects the root's direct children before anything is changed, so apply() can remove nodes
// while it walks the list.
std::vector<pugi::xml_node> root_objects(const Document& doc) {
  std::vector<pugi::xml_node> objects;
  for (pugi::xml_node c = doc.root().first_child(); c; c = c.next_sibling()) {
    if (doc.has_tag(c, "object")) objects.push_back(c);
  }
  return objects;
}

// `position` counts from 1, so the second object, named cat, becomes: object 2 ("cat"). A missing
// or blank name leaves just the number.
std::string object_label(const Document& doc, pugi::xml_node obj,
                         std::size_t position) {
  std::string label = "object " + std::to_string(position);
  std::string name;
  if (element_text(doc.find_child(obj, "name"), &name) &&
      !strip_space(name).empty()) {
    label += " (\"" + std::string(strip_space(name)) + "\")";
  }
  return label;
}

// Reads the box of one object as the host would, throwing at the first
// missing element or bad text.
Box read_box(const Document& doc, pugi::xml_node obj,
             const std::string& where) {
  const pugi::xml_node box = doc.find_child(obj, "bndbox");
  if (!box) throw AttributeError(where + ": no <bndbox>");
  double values[4];
  for (int k = 0; k < 4; ++k) {
    const pugi::xml_node el = doc.find_child(box, kCoordinates[k]);
    if (!el) {
      throw AttributeError(where + ": <bndbox> has no <" +
                           std::string(kCoordinates[k]) + ">");
    }
    std::string text;
    if (!element_text(el, &text)) {
      throw TypeError(where + ": <" + std::string(kCoordinates[k]) +
                      "> has no text");
    }
    try {
      // The parser's error is replaced by one that names the object, the element and the text as
      // read.
      values[k] = parse_float(text);
    } catch (const ValueError&) {
      throw ValueError(where + ": <" + std::string(kCoordinates[k]) +
                       "> is not a number: " + python_repr(text));
    }
  }
  return Box{values[0], values[1], values[2], values[3]};
}

// Removes the element together with its tail, the text that follows it up
// to the next element, which belongs to it in the host's element tree.
void remove_with_tail(pugi::xml_node parent, pugi::xml_node element) {
  // The next sibling is fetched before the node is removed, since a removed node can't be stepped
  // from. The loop ends at the first node that is neither text nor CDATA, so the text after a
  // following comment stays.
  for (pugi::xml_node n = element.next_sibling();
       n && (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata);) {
    const pugi::xml_node next = n.next_sibling();
    parent.remove_child(n);
    n = next;
  }
  parent.remove_child(element);
}

}  // namespace

// Taking the min and max first lets the corners come in either order. An edge that lies on the
// border is not a cut: xmax 200 against x2 200 gives false.
bool box_is_cut(const Box& box, const TilePosition& inside) {
  return std::min(box.xmin, box.xmax) < static_cast<double>(inside.x1) ||
         std::min(box.ymin, box.ymax) < static_cast<double>(inside.y1) ||
         std::max(box.xmin, box.xmax) > static_cast<double>(inside.x2) ||
         std::max(box.ymin, box.ymax) > static_cast<double>(inside.y2);
}

// For a tile from x 100 to 200, a box from 90 to 150 is cut to 100 and 150, has an extent of 51
// and comes out as 0 to 50. The order of the tests decides which outcome is reported when several
// would apply.
ClipResult clip_box(const Box& b, const TilePosition& tile) {
  const double x1 = static_cast<double>(tile.x1);
  const double y1 = static_cast<double>(tile.y1);
  const double x2 = static_cast<double>(tile.x2);
  const double y2 = static_cast<double>(tile.y2);

  // Each axis in order, then the intersection with the tile. x2 and y2 are
  // the tile's exclusive ends, used as they are.
  const double xmin = np_minimum(b.xmin, b.xmax);
  const double xmax = np_maximum(b.xmin, b.xmax);
  const double ymin = np_minimum(b.ymin, b.ymax);
  const double ymax = np_maximum(b.ymin, b.ymax);
  const double ixmin = np_maximum(xmin, x1);
  const double iymin = np_maximum(ymin, y1);
  const double ixmax = np_minimum(xmax, x2);
  const double iymax = np_minimum(ymax, y2);

  // VOC extents are inclusive, hence the + 1.0. Every comparison with a
  // NaN is false, so a NaN extent passes the first two tests.
  const double iw = np_maximum(ixmax - ixmin + 1.0, 0.0);
  // A box that only touches the tile passes the overlap test: xmax 100 against x1 100 gives an
  // extent of 1. The aspect or the size test drops it further down.
  const double ih = np_maximum(iymax - iymin + 1.0, 0.0);

  ClipResult r;
  if (iw <= 0 || ih <= 0) {
    r.outcome = Outcome::kRemovedByOverlap;
    return r;
  }
  // The ratio is that of the clipped box, with the inclusive extents: edges 41 and 10 apart give
  // 42 / 11, about 3.8, and pass. Neither divisor can be zero after the test above.
  if (iw / ih > 4 || ih / iw > 4) {
    r.outcome = Outcome::kRemovedByAspect;
    return r;
  }
  // A NaN must be caught before the casts below, which are undefined for it. Testing the low edge
  // is enough, because a NaN in either x edge makes both xmin and xmax NaN. A box with NaN in x
  // that misses the tile in y has already left as removed by overlap.
  if (std::isnan(ixmin)) {
    r.outcome = Outcome::kNotANumber;
    r.nan_edge = "xmin";
    return r;
  }
  if (std::isnan(iymin)) {
    r.outcome = Outcome::kNotANumber;
    r.nan_edge = "ymin";
    return r;
  }
  // Past the overlap test every value lies in (-1, tile size + 1), so the
  // truncation toward zero fits any integer type.
  r.xmin = static_cast<std::int64_t>(std::trunc(ixmin - x1));
  r.ymin = static_cast<std::int64_t>(std::trunc(iymin - y1));
  r.xmax = static_cast<std::int64_t>(std::trunc(ixmax - x1));
  r.ymax = static_cast<std::int64_t>(std::trunc(iymax - y1));
  // The size test counts integer edges, without the + 1.
  if (r.xmax - r.xmin <= 0 || r.ymax - r.ymin <= 0) {
    // Edges 100.2 and 100.9 in a tile at x1 100 both truncate to 0, so the box is dropped here
    // although its extent was 1.7.
    r.outcome = Outcome::kRemovedBySize;
    return r;
  }
  r.outcome = Outcome::kKept;
  return r;
}

// Differs from clip_box() in measuring extents without the + 1, applying no aspect limit and
// rounding edges outwards.
ClipResult visibility_clip(const Box& b, const TilePosition& tile,
                           const KeepRule& rule) {
  const double x1 = static_cast<double>(tile.x1);
  const double y1 = static_cast<double>(tile.y1);
  const double x2 = static_cast<double>(tile.x2);
  const double y2 = static_cast<double>(tile.y2);
  const double xmin = std::min(b.xmin, b.xmax), xmax = std::max(b.xmin, b.xmax);
  const double ymin = std::min(b.ymin, b.ymax), ymax = std::max(b.ymin, b.ymax);
  ClipResult r;
  const double area = (xmax - xmin) * (ymax - ymin);
  // Also stops NaN and infinite edges: they make the area NaN, infinite or 0, so what follows
  // works on finite numbers and kNotANumber is not an outcome here.
  if (!std::isfinite(area) || !(area > 0)) {
    r.outcome = Outcome::kRemovedBySize;
    return r;
  }
  const double ixmin = std::max(xmin, x1), ixmax = std::min(xmax, x2);
  const double iymin = std::max(ymin, y1), iymax = std::min(ymax, y2);
  // Strict comparisons, so a box that only touches the tile's border has no overlap.
  if (!(ixmax > ixmin) || !(iymax > iymin)) {
    r.outcome = Outcome::kRemovedByOverlap;
    return r;
  }
  // A box exactly at the visibility must not fall to rounding in V * area.
  const double inside = (ixmax - ixmin) * (iymax - iymin);
  // With a visibility of 0.5, a 100 by 100 box with 40 columns inside has 4000 against 5000. It is
  // removed, or with mark_difficult kept and flagged.
  const bool visible = inside >= rule.min_visibility * area * (1 - 1e-12);
  if (!visible && !rule.mark_difficult) {
    r.outcome = Outcome::kRemovedByVisibility;
    return r;
  }
  const std::int64_t w = tile.x2 - tile.x1, h = tile.y2 - tile.y1;
  const auto edge = [](double v, std::int64_t limit) {
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(v), 0, limit);
  };
  // Rounding outwards keeps at least one pixel, since the high edge is strictly above the low one:
  // with x1 100, 110.3 to 120.2 becomes 10 to 21.
  r.xmin = edge(std::floor(ixmin - x1), w);
  r.ymin = edge(std::floor(iymin - y1), h);
  r.xmax = edge(std::ceil(ixmax - x1), w);
  r.ymax = edge(std::ceil(iymax - y1), h);
  r.truncated = ixmin > xmin || iymin > ymin || ixmax < xmax || iymax < ymax;
  r.difficult = !visible;
  r.outcome = Outcome::kKept;
  return r;
}

// Works in two passes: the box decides whether the object can be kept at all, then the clipped
// polygons supply the final edges, flags and area.
ClipResult polygon_clip(const Box& box, const std::vector<Polygon>& polygons,
                        const TilePosition& tile, const KeepRule& rule) {
  ClipResult r;
  if (rule.min_visibility > 0) {
    // Only whether the bounds meet the tile: the polygons' area decides.
    r = visibility_clip(box, tile, KeepRule{1e-300, true});
  } else {
    // Without a visibility the tests of clip_box(), its aspect limit and NaN outcome included, are
    // applied to the object's box and not to the clipped shape.
    r = clip_box(box, tile);
  }
  if (r.outcome != Outcome::kKept) return r;
  const double x1 = static_cast<double>(tile.x1);
  const double y1 = static_cast<double>(tile.y1);
  double area = 0, inside = 0;
  double bx1 = 0, by1 = 0, bx2 = 0, by2 = 0;
  for (const Polygon& p : polygons) {
    // Polygons wholly outside the tile count too, so visibility is that of the whole object: two
    // equal parts with one inside give 0.5.
    area += polygon_area(p);
    Polygon c = clip_polygon(p, x1, y1, static_cast<double>(tile.x2),
                             static_cast<double>(tile.y2));
    if (!is_proper_polygon(c)) continue;
    inside += polygon_area(c);
    for (std::size_t k = 0; k < c.size(); k += 2) {
      c[k] -= x1;
      c[k + 1] -= y1;
      // r.polygons stays empty until the first proper polygon is pushed after this loop, so its
      // first point seeds the bounds and the initial zeros never enter them.
      const bool first = r.polygons.empty() && k == 0;
      bx1 = first ? c[k] : std::min(bx1, c[k]);
      bx2 = first ? c[k] : std::max(bx2, c[k]);
      by1 = first ? c[k + 1] : std::min(by1, c[k + 1]);
      by2 = first ? c[k + 1] : std::max(by2, c[k + 1]);
    }
    r.polygons.push_back(std::move(c));
  }
  // A separate result, so that a dropped object does not carry the edges and polygons already
  // gathered in `r`.
  ClipResult dropped;
  dropped.outcome = Outcome::kRemovedBySize;
  if (r.polygons.empty()) return dropped;
  // Replaces the flag the first pass took from the box: here an object is truncated when some of
  // its area was lost.
  r.truncated = inside < area;
  r.difficult = false;
  if (rule.min_visibility > 0) {
    const bool visible = inside >= rule.min_visibility * area * (1 - 1e-12);
    if (!visible && !rule.mark_difficult) {
      dropped.outcome = Outcome::kRemovedByVisibility;
      return dropped;
    }
    r.difficult = !visible;
  }
  const std::int64_t w = tile.x2 - tile.x1, h = tile.y2 - tile.y1;
  // Crossings can land a rounding error outside the tile, where the floor of -1e-13 would be -1.
  // The clamp brings such an edge back to 0 or to the limit.
  const auto edge = [](double v, std::int64_t limit) {
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(v), 0, limit);
  };
  r.xmin = edge(std::floor(bx1), w);
  r.ymin = edge(std::floor(by1), h);
  r.xmax = edge(std::ceil(bx2), w);
  r.ymax = edge(std::ceil(by2), h);
  if (r.xmax <= r.xmin || r.ymax <= r.ymin) return dropped;
  return r;
}

BoxSet::BoxSet(const Document& doc) : source_(doc.source()) {
  const std::vector<pugi::xml_node> objects = root_objects(doc);
  objects_.reserve(objects.size());
  for (std::size_t k = 0; k < objects.size(); ++k) {
    Object o;
    o.label = object_label(doc, objects[k], k + 1);
    std::string name;
    if (element_text(doc.find_child(objects[k], "name"), &name)) {
      o.class_name = std::string(strip_space(name));
    }
    try {
      o.box = read_box(doc, objects[k], source_ + ": " + o.label);
    } catch (const Error&) {
      // The object is still stored, with its error, so those after it keep their positions. The
      // error is thrown when clip() reaches the object, not while the set is being built.
      o.error = std::current_exception();
    }
    objects_.push_back(std::move(o));
  }
}

// Follows the nesting by depth: the root is 1, its children 2 and an object's children 3. Names
// come out in file order, repeats included.
std::vector<std::string> voc_class_names(const std::string& path) {
  // The text of the first <name> of each root <object>, as element_text()
  // reads it: the character data before the name's first child element.
  class Names : public DocumentScan {
   public:
    void start_element(std::string_view tag) override {
      // A child element ends the name early, so only the text before it counts. The same call at
      // an end tag handles a name without children.
      if (in_name_) end_name();
      ++depth_;
      if (depth_ == 2) {
        in_object_ = tag == "object";
        named_ = false;
      } else if (depth_ == 3 && in_object_ && !named_ && tag == "name") {
        // named_ stays set until the next child of the root starts, so a second <name> in the same
        // object is ignored even if the first was blank.
        in_name_ = named_ = true;
      }
    }
    void end_element() override {
      if (in_name_) end_name();
      --depth_;
    }
    void text(std::string_view data) override {
      if (in_name_) text_.append(data);
    }

    std::vector<std::string> names;

   private:
    void end_name() {
      in_name_ = false;
      const std::string_view name = strip_space(text_);
      if (!name.empty()) names.emplace_back(name);
      text_.clear();
    }

    int depth_ = 0;  // the root's is 1
    bool in_object_ = false, named_ = false, in_name_ = false;
    std::string text_;
  } scan;
  scan_file(path, scan);
  return std::move(scan.names);
}

BoxSet::BoxSet(std::string source, std::vector<Object> objects)
    : objects_(std::move(objects)), source_(std::move(source)) {}

// Gives one result per object, removed ones included, because apply() pairs them by index. The
// first unreadable object or NaN edge ends the whole call with an exception.
std::vector<ClipResult> BoxSet::clip(const TilePosition& tile,
                                     const KeepRule& rule) const {
  std::vector<ClipResult> results;
  results.reserve(objects_.size());
  for (const Object& o : objects_) {
    if (o.error) std::rethrow_exception(o.error);
    if (!o.polygons.empty()) {
      results.push_back(polygon_clip(o.box, o.polygons, tile, rule));
    } else {
      results.push_back(rule.min_visibility > 0
                            ? visibility_clip(o.box, tile, rule)
                            : clip_box(o.box, tile));
    }
    if (results.back().outcome == Outcome::kNotANumber) {
      throw ValueError(source_ + ": " + o.label +
                       ": cannot convert float NaN to integer for <" +
                       results.back().nan_edge + ">");
    }
  }
  return results;
}

std::size_t BoxSet::apply(Document& doc,
                          const std::vector<ClipResult>& results) const {
  const std::vector<pugi::xml_node> objects = root_objects(doc);
  std::size_t kept = 0;
  pugi::xml_node root = doc.root();
  // Objects beyond the end of `results` are left as they are and not counted.
  for (std::size_t k = 0; k < objects.size() && k < results.size(); ++k) {
    const ClipResult& r = results[k];
    if (r.outcome != Outcome::kKept) {
      remove_with_tail(root, objects[k]);
      continue;
    }
    pugi::xml_node box = doc.find_child(objects[k], "bndbox");
    const std::int64_t edges[4] = {r.xmin, r.ymin, r.xmax, r.ymax};
    for (int e = 0; e < 4; ++e) {
      set_element_text(doc.find_child(box, kCoordinates[e]),
                       std::to_string(edges[e]));
    }
    pugi::xml_attribute updated = box.attribute("updated");
    // The attribute is added only when absent, so a document that already has it does not get a
    // second one.
    if (!updated) updated = box.append_attribute("updated");
    updated.set_value("yes");
    if (r.truncated) {
      // <truncated> is set only where it exists, while <difficult> below is created when missing.
      // Neither is reset to 0, so a 1 from the source stays.
      const pugi::xml_node truncated = doc.find_child(objects[k], "truncated");
      if (truncated) set_element_text(truncated, "1");
    }
    if (r.difficult) {
      pugi::xml_node object = objects[k];
      pugi::xml_node difficult = doc.find_child(object, "difficult");
      if (!difficult) difficult = doc.append_element(object, "difficult");
      set_element_text(difficult, "1");
    }
    ++kept;
  }
  return kept;
}

// The set is read in full from the same document before any change, so the positions match.
void clip_boxes(Document& doc, const TilePosition& tile) {
  const BoxSet boxes(doc);
  boxes.apply(doc, boxes.clip(tile));
}

// Elements that are absent are skipped, not created.
void set_tile_fields(Document& doc, std::int64_t width, std::int64_t height,
                     const std::string& filename) {
  const pugi::xml_node root = doc.root();
  if (const pugi::xml_node size = doc.find_child(root, "size")) {
    const pugi::xml_node w = doc.find_child(size, "width");
    if (w) set_element_text(w, std::to_string(width));
    const pugi::xml_node h = doc.find_child(size, "height");
    if (h) set_element_text(h, std::to_string(height));
  }
  const pugi::xml_node name = doc.find_child(root, "filename");
  if (name) set_element_text(name, filename);
}

}  // namespace morvell

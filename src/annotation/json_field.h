// Typed access to the values of a JSON document that simdjson parsed, for
// the readers of JSON files (annotation/coco.h, annotation/geojson.h):
// each value knows its path ("$.images[3].file_name"), made only when a
// message needs it. Failures are ValueError "<source>: <path>: <what>".
#pragma once

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/errors.h"

namespace morvell {

// Typed access to one JSON value. Its path, for messages, is made only
// when one is needed: from the parent's, a key or an index.
class Field {
 public:
  Field(const std::string& source, simdjson::dom::element e)
      : source_(&source), e_(e) {}
  Field(const Field* parent, const char* key, std::size_t index,
        simdjson::dom::element e)
      : source_(parent->source_),
        parent_(parent),
        key_(key),
        index_(index),
        e_(e) {}

  std::string path() const {
    if (parent_ == nullptr) return "$";
    return parent_->path() + (key_ != nullptr
                                  ? std::string(".") + key_
                                  : "[" + std::to_string(index_) + "]");
  }
  simdjson::dom::element value() const { return e_; }

  [[noreturn]] void fail(const std::string& what) const {
    throw ValueError(*source_ + ": " + path() + ": " + what);
  }

  bool has(const char* key) const {
    simdjson::dom::element v;
    return e_.is_object() && !e_[key].get(v);
  }
  // The field `key`; a Field refers to its parent, which must outlive it.
  Field at(const char* key) const {
    if (!e_.is_object()) fail("is not an object");
    simdjson::dom::element v;
    if (e_[key].get(v)) fail(std::string("has no \"") + key + "\"");
    return Field(this, key, 0, v);
  }
  simdjson::dom::array list() const {
    simdjson::dom::array a;
    if (e_.get_array().get(a)) fail("is not a list");
    return a;
  }
  std::int64_t integer() const {
    std::int64_t v;
    if (!e_.get_int64().get(v)) return v;
    double d;
    if (!e_.get_double().get(d) && std::isfinite(d) && d == std::floor(d) &&
        std::abs(d) < 9e15) {
      return static_cast<std::int64_t>(d);
    }
    fail("is not a whole number: " + simdjson::to_string(e_));
  }
  double number() const {
    double v;
    if (e_.get_double().get(v)) {
      fail("is not a number: " + simdjson::to_string(e_));
    }
    return v;
  }
  std::string_view text() const {
    std::string_view v;
    if (e_.get_string().get(v)) {
      fail("is not a string: " + simdjson::to_string(e_));
    }
    return v;
  }

 private:
  const std::string* source_;
  const Field* parent_ = nullptr;
  const char* key_ = nullptr;
  std::size_t index_ = 0;
  simdjson::dom::element e_;
};

// Calls visit(item) for each item of the list `f`, its Field made in turn.
template <typename Visit>
void for_each_item(const Field& f, Visit&& visit) {
  std::size_t k = 0;
  for (simdjson::dom::element v : f.list()) visit(Field(&f, nullptr, k++, v));
}

}  // namespace morvell

// Document parsing: the tree built from expat's events
// (annotation/document.h).
#include <expat.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "annotation/document.h"
#include "annotation/expat_reader.h"
#include "host/errors.h"
#include "host/paths.h"

namespace morvell {

// Builds a Document from expat's events, with the handlers the host's
// element tree installs: elements and character data.
class DocumentBuilder : public ExpatReader {
 public:
  explicit DocumentBuilder(Document* doc)
      : ExpatReader(doc->source_), doc_(doc), current_(*doc->doc_) {
    XML_SetReturnNSTriplet(parser_, XML_TRUE);
    XML_SetElementHandler(parser_, &DocumentBuilder::on_start,
                          &DocumentBuilder::on_end);
    XML_SetNamespaceDeclHandler(parser_, &DocumentBuilder::on_start_ns,
                                &DocumentBuilder::on_end_ns);
    XML_SetCharacterDataHandler(parser_, &DocumentBuilder::on_text);
    XML_SetCdataSectionHandler(parser_, &DocumentBuilder::on_start_cdata,
                               &DocumentBuilder::on_end_cdata);
    // The prefix xml is bound without a declaration.
    bindings_["xml"].push_back("http://www.w3.org/XML/1998/namespace");
  }

 private:
  // pugixml reports a failed allocation by an empty handle or false.
  template <typename T>
  T checked(T result) const {
    if (!result) throw MemoryError(source_ + ": out of memory");
    return result;
  }

  void flush_text(pugi::xml_node_type type) {
    if (type == pugi::node_pcdata && text_.empty()) return;
    checked(checked(current_.append_child(type)).set_value(text_.c_str()));
    text_.clear();
  }

  // The name as written in the source, and whether it is in a namespace.
  // The result lives until the next call.
  const char* qualified_name(const XML_Char* expat_name, bool* namespaced) {
    const std::string_view name(expat_name);
    const auto last = name.rfind(kSeparator);
    *namespaced = last != std::string_view::npos;
    if (!*namespaced) return expat_name;
    // A namespace name may hold the separator itself; a triplet is taken
    // only when its prefix is bound to the namespace before it.
    const auto middle = name.rfind(kSeparator, last - 1);
    if (middle != std::string_view::npos && last > 0) {
      const std::string prefix(name.substr(last + 1));
      const auto binding = bindings_.find(prefix);
      if (binding != bindings_.end() && !binding->second.empty() &&
          binding->second.back() == name.substr(0, middle)) {
        name_ = prefix + ":" +
                std::string(name.substr(middle + 1, last - middle - 1));
        return name_.c_str();
      }
    }
    name_ = std::string(name.substr(last + 1));
    return name_.c_str();
  }

  // Where the namespace declarations stood among the attributes of the
  // start tag being reported (true for a declaration), read from the
  // source bytes; empty when that cannot be told (a tag from an entity's
  // text, or an encoding that is not ASCII-compatible), and the
  // declarations then come first.
  std::vector<bool> declaration_slots(std::size_t attributes) const {
    int offset = 0, size = 0;
    const char* buffer = XML_GetInputContext(parser_, &offset, &size);
    const int count = XML_GetCurrentByteCount(parser_);
    if (buffer == nullptr || count < 2 || offset < 0 || offset + count > size) {
      return {};
    }
    const std::string_view tag(buffer + offset,
                               static_cast<std::size_t>(count));
    if (tag[0] != '<' || tag[1] == '\0') return {};
    const auto is_space = [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    };
    std::size_t k = 1;
    while (k < tag.size() && !is_space(tag[k]) && tag[k] != '>' &&
           tag[k] != '/') {
      ++k;
    }
    std::vector<bool> slots;
    std::size_t declarations = 0;
    for (;;) {
      while (k < tag.size() && is_space(tag[k])) ++k;
      if (k >= tag.size() || tag[k] == '>' || tag[k] == '/') break;
      const std::size_t start = k;
      while (k < tag.size() && !is_space(tag[k]) && tag[k] != '=') ++k;
      const std::string_view attr = tag.substr(start, k - start);
      const bool declaration = attr == "xmlns" || attr.substr(0, 6) == "xmlns:";
      slots.push_back(declaration);
      declarations += declaration ? 1 : 0;
      while (k < tag.size() && is_space(tag[k])) ++k;
      if (k >= tag.size() || tag[k] != '=') return {};
      ++k;
      while (k < tag.size() && is_space(tag[k])) ++k;
      if (k >= tag.size() || (tag[k] != '"' && tag[k] != '\'')) return {};
      const std::size_t end = tag.find(tag[k], k + 1);
      if (end == std::string_view::npos) return {};
      k = end + 1;
    }
    if (declarations != declarations_.size() ||
        slots.size() - declarations != attributes) {
      return {};
    }
    return slots;
  }

  void add_attribute(pugi::xml_node e, const char* name,
                     const char* value) const {
    checked(checked(e.append_attribute(name)).set_value(value));
  }

  static void on_start(void* self_ptr, const XML_Char* name,
                       const XML_Char** atts) {
    auto* self = reader_of<DocumentBuilder>(self_ptr);
    try {
      self->flush_text(pugi::node_pcdata);
      bool namespaced = false;
      pugi::xml_node e =
          self->checked(self->current_.append_child(pugi::node_element));
      self->checked(e.set_name(self->qualified_name(name, &namespaced)));
      if (namespaced) self->doc_->namespaced_.insert(e.internal_object());
      // The attributes written in the tag come first, declarations among
      // them where they stood; defaults from the DTD follow.
      const auto specified =
          static_cast<std::size_t>(
              XML_GetSpecifiedAttributeCount(self->parser_)) /
          2;
      std::vector<bool> slots;
      if (!self->declarations_.empty()) {
        slots = self->declaration_slots(specified);
      }
      if (slots.empty()) {
        slots.assign(self->declarations_.size(), true);
        slots.resize(slots.size() + specified, false);
      }
      std::size_t next_declaration = 0;
      const XML_Char** a = atts;
      bool unused = false;
      for (const bool declaration : slots) {
        if (declaration) {
          const auto& [attr, value] = self->declarations_[next_declaration++];
          self->add_attribute(e, attr.c_str(), value.c_str());
        } else {
          self->add_attribute(e, self->qualified_name(a[0], &unused), a[1]);
          a += 2;
        }
      }
      for (; *a != nullptr; a += 2) {
        self->add_attribute(e, self->qualified_name(a[0], &unused), a[1]);
      }
      self->declarations_.clear();
      self->current_ = e;
    } catch (...) {
      self->fail(std::current_exception());
    }
  }

  static void on_end(void* self_ptr, const XML_Char*) {
    auto* self = reader_of<DocumentBuilder>(self_ptr);
    try {
      self->flush_text(pugi::node_pcdata);
      self->current_ = self->current_.parent();
    } catch (...) {
      self->fail(std::current_exception());
    }
  }

  static void on_start_ns(void* self_ptr, const XML_Char* prefix,
                          const XML_Char* uri) {
    auto* self = reader_of<DocumentBuilder>(self_ptr);
    try {
      const std::string p = prefix != nullptr ? prefix : "";
      self->declarations_.emplace_back(p.empty() ? "xmlns" : "xmlns:" + p,
                                       uri != nullptr ? uri : "");
      self->bindings_[p].push_back(uri != nullptr ? uri : "");
    } catch (...) {
      self->fail(std::current_exception());
    }
  }

  static void on_end_ns(void* self_ptr, const XML_Char* prefix) {
    auto* self = reader_of<DocumentBuilder>(self_ptr);
    auto binding = self->bindings_.find(prefix != nullptr ? prefix : "");
    if (binding != self->bindings_.end() && !binding->second.empty()) {
      binding->second.pop_back();
    }
  }

  static void on_text(void* self_ptr, const XML_Char* s, int len) {
    auto* self = reader_of<DocumentBuilder>(self_ptr);
    try {
      self->text_.append(s, static_cast<std::size_t>(len));
    } catch (...) {
      self->fail(std::current_exception());
    }
  }

  static void on_start_cdata(void* self_ptr) {
    auto* self = reader_of<DocumentBuilder>(self_ptr);
    try {
      self->flush_text(pugi::node_pcdata);
    } catch (...) {
      self->fail(std::current_exception());
    }
  }

  static void on_end_cdata(void* self_ptr) {
    auto* self = reader_of<DocumentBuilder>(self_ptr);
    try {
      self->flush_text(pugi::node_cdata);
    } catch (...) {
      self->fail(std::current_exception());
    }
  }

  Document* doc_;
  pugi::xml_node current_;
  std::string text_;  // character data not yet in the tree
  // Declarations for the element that starts next, as its attributes.
  std::vector<std::pair<std::string, std::string>> declarations_;
  // Prefix ("" for the default) to the namespaces bound to it, innermost
  // last.
  std::map<std::string, std::vector<std::string>> bindings_;
  std::string name_;  // qualified_name()'s result
};

Document Document::parse_file(const std::string& path) {
  Document d;
  d.source_ = path;
  FileReader file(path);
  DocumentBuilder builder(&d);
  feed_file(file, builder);
  return d;
}

Document Document::parse(std::string_view text, const std::string& source) {
  Document d;
  d.source_ = source;
  DocumentBuilder builder(&d);
  for (std::size_t k = 0, size = kFirstPiece; k < text.size();
       k += size, size = next_piece(size)) {
    builder.feed(text.substr(k, size), false);
  }
  builder.feed({}, true);
  return d;
}

}  // namespace morvell

/*
 * Works on annotation trees held by pugixml: copying, finding and adding elements, writing them
 * out, and reading or replacing their text. scan_file() builds no tree; it feeds the file to
 * expat, whose events a DocumentScanner passes to the caller's DocumentScan. Tag lookup rests on
 * namespaced_, a set of node addresses, so copy() has to translate it and append_element() has to
 * clear a stale entry.
 */
#include "annotation/document.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>

#include "annotation/expat_reader.h"
#include "host/errors.h"
#include "host/paths.h"

namespace morvell {

namespace {

constexpr unsigned kWriteOptions =
    pugi::format_raw | pugi::format_no_declaration;

bool is_text_node(pugi::xml_node n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

}  // namespace

Document::Document() : doc_(std::make_unique<pugi::xml_document>()) {}

namespace {

// Hands expat's events to a DocumentScan, building nothing.
class DocumentScanner : public ExpatReader {
 public:
  DocumentScanner(const std::string& source, DocumentScan& scan)
      : ExpatReader(source), scan_(scan) {
    XML_SetElementHandler(parser_, &DocumentScanner::on_start,
                          &DocumentScanner::on_end);
    XML_SetCharacterDataHandler(parser_, &DocumentScanner::on_text);
  }

 private:
  // Each handler stops the parse at the scan's error.
  template <typename Call>
  static void handle(void* self_ptr, Call&& call) {
    auto* self = reader_of<DocumentScanner>(self_ptr);
    // Expat can still deliver some events after it is told to stop, and the scan must not see
    // them.
    if (self->error_) return;
    try {
      call(self->scan_);
    } catch (...) {
      // The exception must not unwind through expat's C frames, so it is handed to the reader
      // instead.
      self->fail(std::current_exception());
    }
  }

  // An element in no namespace comes by its bare tag (kSeparator).
  static void on_start(void* self_ptr, const XML_Char* name, const XML_Char**) {
    const std::string_view tag(name);
    handle(self_ptr, [&](DocumentScan& scan) {
      scan.start_element(tag.find(kSeparator) == std::string_view::npos
                             ? tag
                             : std::string_view());
    });
  }

  static void on_end(void* self_ptr, const XML_Char*) {
    handle(self_ptr, [](DocumentScan& scan) { scan.end_element(); });
  }

  static void on_text(void* self_ptr, const XML_Char* s, int len) {
    handle(self_ptr, [&](DocumentScan& scan) {
      scan.text(std::string_view(s, static_cast<std::size_t>(len)));
    });
  }

  DocumentScan& scan_;
};

}  // namespace

void scan_file(const std::string& path, DocumentScan& scan) {
  FileReader file(path);
  DocumentScanner scanner(path, scan);
  feed_file(file, scanner);
}

Document Document::copy() const {
  Document d;
  d.source_ = source_;
  d.doc_->reset(*doc_);
  if (namespaced_.empty()) return d;
  // The same walk over both trees pairs each element with its copy.
  pugi::xml_node from = *doc_;
  pugi::xml_node to = *d.doc_;
  // The walk goes in document order without recursion, so deep nesting costs no stack. For a root
  // a with children b and c it visits a, b and c, then climbs until the document's parent, an
  // empty handle, ends the loop.
  while (from) {
    if (namespaced_.count(from.internal_object()) != 0) {
      d.namespaced_.insert(to.internal_object());
    }
    if (from.first_child()) {
      from = from.first_child();
      to = to.first_child();
      continue;
    }
    while (from && !from.next_sibling()) {
      from = from.parent();
      to = to.parent();
    }
    if (from) {
      from = from.next_sibling();
      to = to.next_sibling();
    }
  }
  return d;
}

bool Document::has_tag(pugi::xml_node node, std::string_view tag) const {
  // The set is needed besides the name, because an element under a default namespace has no prefix
  // to show it.
  return node.type() == pugi::node_element && tag == node.name() &&
         namespaced_.count(node.internal_object()) == 0;
}

pugi::xml_node Document::append_element(pugi::xml_node parent,
                                        std::string_view tag) {
  pugi::xml_node e = parent.append_child(std::string(tag).c_str());
  if (!e) throw MemoryError(source_ + ": out of memory");
  // Removing a node does not clear its address from namespaced_, so a new element in the same
  // memory would pass for a namespaced one.
  namespaced_.erase(e.internal_object());
  return e;
}

pugi::xml_node Document::find_child(pugi::xml_node parent,
                                    std::string_view tag) const {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (has_tag(c, tag)) return c;
  }
  return pugi::xml_node();
}

std::string Document::serialize() const {
  std::string out;
  StringWriter writer(&out);
  root().print(writer, "", kWriteOptions, pugi::encoding_utf8);
  return out;
}

void Document::write_file(const std::string& path) const {
  // The qualified name reaches the free function, which this member hides.
  morvell::write_file(path, serialize());
}

std::string first_char_xml_cannot_hold(std::string_view text) {
  char what[16];
  for (std::size_t k = 0; k < text.size();) {
    const auto lead = static_cast<unsigned char>(text[k]);
    // The sequence's length, and the least code point it may encode.
    const std::size_t length = lead < 0x80                   ? 1
                               : lead >= 0xc2 && lead < 0xe0 ? 2
                               : lead >= 0xe0 && lead < 0xf0 ? 3
                               : lead >= 0xf0 && lead < 0xf5 ? 4
                                                             : 0;
    constexpr std::uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The shift leaves the lead's payload bits: 0x1f for a length of 2, 0x0f for 3, 0x07 for 4.
    std::uint32_t c = length == 1 ? lead : lead & (0x7fu >> length);
    std::size_t n = 1;
    while (n < length && k + n < text.size() &&
           (static_cast<unsigned char>(text[k + n]) & 0xc0) == 0x80) {
      c = c << 6 | (static_cast<unsigned char>(text[k + n]) & 0x3f);
      ++n;
    }
    // An overlong form is caught by kLeast: e0 80 80 decodes to 0, below 0x800, and is reported as
    // byte 0xe0. A surrogate such as ed a0 80 passes here and is reported below as U+D800.
    if (length == 0 || n < length || c < kLeast[length] || c > 0x10ffff) {
      std::snprintf(what, sizeof what, "byte 0x%02x", lead);
      return what;
    }
    const bool held = c == 0x9 || c == 0xa || c == 0xd ||
                      (c >= 0x20 && c <= 0xd7ff) ||
                      (c >= 0xe000 && c <= 0xfffd) || c >= 0x10000;
    if (!held) {
      std::snprintf(what, sizeof what, "U+%04X", static_cast<unsigned>(c));
      return what;
    }
    k += length;
  }
  return "";
}

bool element_text(pugi::xml_node element, std::string* text) {
  text->clear();
  // The loop stops at the first child that is not text, so text after a child element is left out;
  // an empty CDATA section alone counts as no text.
  for (pugi::xml_node c = element.first_child(); c && is_text_node(c);
       c = c.next_sibling()) {
    *text += c.value();
  }
  return !text->empty();
}

void set_element_text(pugi::xml_node element, std::string_view text) {
  while (element.first_child() && is_text_node(element.first_child())) {
    element.remove_child(element.first_child());
  }
  // With empty text no node is added, and element_text() then returns false.
  if (!text.empty()) {
    element.prepend_child(pugi::node_pcdata)
        .set_value(std::string(text).c_str());
  }
}

}  // namespace morvell

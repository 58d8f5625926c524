#include "annotation/document.h"

#include <algorithm>
#include <memory>

#include "host/errors.h"
#include "host/paths.h"

namespace morvell {

namespace {

// Keeps white-space-only text (and, as a fragment, text beside the root, so
// that junk there can be refused); escapes, attribute white-space and line ends
// are normalised as an XML parser must. No DOCTYPE, comment or PI nodes.
constexpr unsigned kParseOptions =
    pugi::parse_escapes | pugi::parse_wconv_attribute | pugi::parse_eol |
    pugi::parse_cdata | pugi::parse_ws_pcdata | pugi::parse_fragment;

constexpr unsigned kWriteOptions =
    pugi::format_raw | pugi::format_no_declaration;

[[noreturn]] void throw_parse_error(std::string_view text,
                                    const std::string& source,
                                    const std::string& description,
                                    std::ptrdiff_t offset) {
  long line = 1;
  std::ptrdiff_t line_start = 0;
  const auto end = std::min<std::ptrdiff_t>(
      offset, static_cast<std::ptrdiff_t>(text.size()));
  for (std::ptrdiff_t k = 0; k < end; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  const long column = static_cast<long>(end - line_start);
  throw XmlParseError(source + ": " + description + ": line " +
                          std::to_string(line) + ", column " +
                          std::to_string(column),
                      line, column);
}

class StringWriter : public pugi::xml_writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  void write(const void* data, size_t size) override {
    out_->append(static_cast<const char*>(data), size);
  }

 private:
  std::string* out_;
};

// The parser leaves an entity reference it does not know as literal text,
// which would be written back as "&amp;name;". Only the five predefined
// entities and character references are accepted; a document that uses any
// other (declared in a DOCTYPE or not) is refused, so no entity is ever
// expanded and no text is silently changed.
void check_entity_references(std::string_view text, const std::string& source) {
  static constexpr std::string_view kSkipped[][2] = {
      {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
  std::size_t k = 0;
  while (k < text.size()) {
    const char c = text[k];
    if (c == '<') {
      bool skipped = false;
      for (const auto& s : kSkipped) {
        if (text.substr(k, s[0].size()) == s[0]) {
          const auto end = text.find(s[1], k + s[0].size());
          k = (end == std::string_view::npos) ? text.size() : end + s[1].size();
          skipped = true;
          break;
        }
      }
      if (!skipped && text.substr(k, 9) == "<!DOCTYPE") {
        // Up to the '>' that closes it, past an internal subset.
        int depth = 0;
        for (k += 9; k < text.size(); ++k) {
          if (text[k] == '[') ++depth;
          if (text[k] == ']') --depth;
          if (text[k] == '>' && depth <= 0) break;
        }
        skipped = true;
      }
      if (!skipped) ++k;
      continue;
    }
    if (c == '&' && k + 1 < text.size() && text[k + 1] != '#') {
      const auto semi = text.find(';', k);
      const std::string_view name = text.substr(
          k + 1, (semi == std::string_view::npos ? text.size() : semi) - k - 1);
      if (name != "amp" && name != "lt" && name != "gt" && name != "quot" &&
          name != "apos") {
        throw_parse_error(text, source,
                          "entity reference &" +
                              std::string(name.substr(0, 40)) +
                              "; is not supported",
                          static_cast<std::ptrdiff_t>(k));
      }
    }
    ++k;
  }
}

bool is_text_node(pugi::xml_node n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

}  // namespace

Document::Document() : doc_(std::make_unique<pugi::xml_document>()) {}

Document Document::parse_file(const std::string& path) {
  const std::string text = read_file(path);
  return parse(text, path);
}

Document Document::parse(std::string_view text, const std::string& source) {
  Document d;
  d.source_ = source;
  const pugi::xml_parse_result r = d.doc_->load_buffer(
      text.data(), text.size(), kParseOptions, pugi::encoding_auto);
  if (!r) throw_parse_error(text, source, r.description(), r.offset);
  check_entity_references(text, source);
  // One root element and nothing but white space beside it.
  int elements = 0;
  for (pugi::xml_node n : d.doc_->children()) {
    if (n.type() == pugi::node_element) {
      if (++elements > 1) {
        throw_parse_error(text, source, "junk after document element", 0);
      }
    } else if (is_text_node(n)) {
      const std::string_view v = n.value();
      if (v.find_first_not_of(" \t\r\n") != std::string_view::npos) {
        throw_parse_error(text, source, "junk outside the document element", 0);
      }
    }
  }
  if (elements == 0) {
    throw_parse_error(text, source, "no element found",
                      static_cast<std::ptrdiff_t>(text.size()));
  }
  return d;
}

Document Document::copy() const {
  Document d;
  d.source_ = source_;
  d.doc_->reset(*doc_);
  return d;
}

std::string Document::serialize() const {
  std::string out;
  StringWriter writer(&out);
  root().print(writer, "", kWriteOptions, pugi::encoding_utf8);
  return out;
}

void Document::write_file(const std::string& path) const {
  morvell::write_file(path, serialize());
}

bool has_tag(pugi::xml_node node, std::string_view tag) {
  if (node.type() != pugi::node_element || tag != node.name()) return false;
  // A default namespace declared on the element or an ancestor puts the
  // tag in that namespace; xmlns="" takes it out again.
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element;
       n = n.parent()) {
    const pugi::xml_attribute ns = n.attribute("xmlns");
    if (ns) return *ns.value() == '\0';
  }
  return true;
}

pugi::xml_node find_child(pugi::xml_node parent, std::string_view tag) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (has_tag(c, tag)) return c;
  }
  return pugi::xml_node();
}

bool element_text(pugi::xml_node element, std::string* text) {
  text->clear();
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
  if (!text.empty()) {
    element.prepend_child(pugi::node_pcdata)
        .set_value(std::string(text).c_str());
  }
}

}  // namespace morvell

// An annotation document: one sample's XML element tree.
//
// Parsing keeps everything the clipper must carry to the written file:
// every element, attribute, text and tail, white-space-only ones included.
// The XML declaration, comments, processing instructions and a DOCTYPE are
// dropped; no DTD or external entity is ever read or expanded. The document
// owns its tree; node handles from root() stay valid while it lives.
//
// Failures: OSError for a file that cannot be read or written,
// XmlParseError (with line and column) for a document that is not
// well-formed.
#pragma once

#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace morvell {

class Document {
 public:
  // Parses the file at `path`; the path also names the document in error
  // messages.
  static Document parse_file(const std::string& path);
  // Parses `text`; `source` names it in error messages.
  static Document parse(std::string_view text, const std::string& source);

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  // An independent deep copy.
  Document copy() const;

  const std::string& source() const { return source_; }
  pugi::xml_node root() const { return doc_->document_element(); }

  // The root element written raw (no reformatting, no declaration), UTF-8.
  std::string serialize() const;

  // serialize() written to `path`, replacing any file there. OSError on
  // failure, naming the path.
  void write_file(const std::string& path) const;

 private:
  Document();

  std::unique_ptr<pugi::xml_document> doc_;
  std::string source_;
};

// Element helpers with the host element tree's semantics.

// True when `node` is an element with exactly this tag and no namespace
// (no prefix, no default namespace in scope).
bool has_tag(pugi::xml_node node, std::string_view tag);

// The first direct child element with exactly this tag, or an empty handle.
pugi::xml_node find_child(pugi::xml_node parent, std::string_view tag);

// The element's text: the character data before its first child element.
// Returns false when there is none (the host's None).
bool element_text(pugi::xml_node element, std::string* text);

// Replaces the element's text whole; its children, attributes and tail are
// untouched.
void set_element_text(pugi::xml_node element, std::string_view text);

}  // namespace morvell

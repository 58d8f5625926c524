// An annotation document: one sample's XML element tree. scan_file()
// reads a document as the parser does, handing its events on without
// building the tree.
//
// Parsing is the host's: expat, with the host element tree's settings, so
// the documents accepted, the tree built and the error raised for a
// malformed one are the host's. Namespaces are processed (an unbound prefix
// is an error) and internal entities are expanded within expat's limits
// against amplification; an external entity is never read (the host's
// "undefined entity"). UTF-8, UTF-16, US-ASCII and ISO-8859-1 are decoded by
// expat, other declared 8-bit encodings as the host's codecs decode them
// (annotation/encoding.h). A file is fed to the parser in pieces, so an
// endless or huge bad file fails at its first bad byte.
//
// The tree keeps everything the clipper must carry to the written file:
// every element, attribute (defaults declared in the DTD included), text
// and tail, white-space-only ones included, and CDATA sections as such.
// Elements and attributes keep their prefixes, and namespace declarations
// stay among their element's attributes where they stood (first, for a tag
// from an entity's text or a file in UTF-16), so the written file binds
// every name as the source did. The XML declaration, comments, processing
// instructions and the DOCTYPE are dropped. The document owns its tree;
// node handles from root() stay valid while it lives.
//
// Failures: OSError for a file that cannot be read or written;
// XmlParseError "<source>: <expat's message>: line L, column C" (line from
// 1, column from 0, as the host counts) for a document that is not
// well-formed or defines too much by entities; LookupError and ValueError
// for a declared encoding the host refuses or this program cannot decode.
#pragma once

#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_set>

namespace morvell {

// A pugixml writer that appends what it is given to *out.
class StringWriter : public pugi::xml_writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  void write(const void* data, size_t size) override {
    out_->append(static_cast<const char*>(data), size);
  }

 private:
  std::string* out_;
};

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

  // True when `node` is an element of this document with exactly this tag
  // and no namespace (no prefix, no default namespace in scope). Constant
  // time: the parser records which elements are in a namespace. Elements
  // added through append_element() are in none.
  bool has_tag(pugi::xml_node node, std::string_view tag) const;

  // The first direct child element of `parent` for which has_tag() holds,
  // or an empty handle.
  pugi::xml_node find_child(pugi::xml_node parent, std::string_view tag) const;

  // Appends a new element with this tag (in no namespace) to `parent` and
  // returns it. Elements must be added this way, so that has_tag() knows
  // them: a node may take the memory of one removed before.
  pugi::xml_node append_element(pugi::xml_node parent, std::string_view tag);

  // The root element written raw (no reformatting, no declaration), UTF-8.
  std::string serialize() const;

  // serialize() written to `path`, replacing any file there. OSError on
  // failure, naming the path.
  void write_file(const std::string& path) const;

 private:
  friend class DocumentBuilder;
  Document();

  std::unique_ptr<pugi::xml_document> doc_;
  std::string source_;
  // The elements the parser found in a namespace.
  std::unordered_set<const void*> namespaced_;
};

// What scan_file() reports of a document, in document order: each
// element's start and end, and its character data (CDATA sections' too) in
// pieces. A reader that wants a few elements of many documents takes them
// so, without the cost of a tree.
class DocumentScan {
 public:
  virtual ~DocumentScan() = default;
  // `tag` is the element's tag when it is in no namespace (has_tag()'s
  // sense), and "" for an element in a namespace.
  virtual void start_element(std::string_view tag) = 0;
  virtual void end_element() = 0;
  virtual void text(std::string_view data) = 0;
};

// Reads the file at `path` as Document::parse_file() does, with the same
// errors (and any that `scan` throws), handing its events to `scan`.
void scan_file(const std::string& path, DocumentScan& scan);

// The first character of the UTF-8 `text` that an XML 1.0 document cannot
// hold, as "U+0001", or "byte 0xff" for a byte that is not UTF-8; "" when
// it holds them all. Of the control characters XML holds only tab, line
// feed and carriage return; surrogates, U+FFFE and U+FFFF it never holds.
std::string first_char_xml_cannot_hold(std::string_view text);

// Element helpers with the host element tree's semantics.

// The element's text: the character data before its first child element.
// Returns false when there is none (the host's None).
bool element_text(pugi::xml_node element, std::string* text);

// Replaces the element's text whole; its children, attributes and tail are
// untouched.
void set_element_text(pugi::xml_node element, std::string_view text);

}  // namespace morvell

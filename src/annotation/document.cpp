#include "annotation/document.h"

#include <expat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <vector>

#include "annotation/encoding.h"
#include "host/errors.h"
#include "host/paths.h"

namespace morvell {

namespace {

// The pieces fed to the parser: 64 KiB first, as the host reads, then each
// twice the last. expat 2.5 scans a token that is still open again with
// every piece, so pieces of one size make a start tag of many attributes
// quadratic; growing ones keep the rescans within twice the file.
constexpr std::size_t kFirstPiece = 64 * 1024;
constexpr std::size_t kLargestPiece = 64 * 1024 * 1024;

std::size_t next_piece(std::size_t piece) {
  return piece < kLargestPiece ? 2 * piece : piece;
}

// Names come from expat as "uri}local}prefix", "uri}local" (default
// namespace) or "local".
constexpr char kSeparator = '}';

constexpr unsigned kWriteOptions =
    pugi::format_raw | pugi::format_no_declaration;

bool is_text_node(pugi::xml_node n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// An expat parser with the host element tree's settings and what every
// reader of a document shares: the namespaces processed, the declared
// encodings decoded, an entity reference that expat leaves unexpanded
// turned into the host's "undefined entity" error, comments, processing
// instructions and the DOCTYPE dropped, and expat's errors thrown as the
// host raises them. A reader derives from it and adds the handlers of the
// elements and text; expat's user data is the ExpatReader (reader_of()).
class ExpatReader {
 public:
  explicit ExpatReader(const std::string& source)
      : source_(source), parser_(XML_ParserCreateNS(nullptr, kSeparator)) {
    if (parser_ == nullptr) throw MemoryError(source_ + ": out of memory");
    XML_SetUserData(parser_, this);
    XML_SetDefaultHandlerExpand(parser_, &ExpatReader::on_default);
    XML_SetUnknownEncodingHandler(parser_, &ExpatReader::on_encoding, this);
    // The host's tree builder takes these too (and drops them); taking
    // them keeps them from the default handler as there.
    XML_SetCommentHandler(parser_, [](void*, const XML_Char*) {});
    XML_SetProcessingInstructionHandler(
        parser_, [](void*, const XML_Char*, const XML_Char*) {});
    XML_SetStartDoctypeDeclHandler(
        parser_,
        [](void*, const XML_Char*, const XML_Char*, const XML_Char*, int) {});
  }
  ~ExpatReader() { XML_ParserFree(parser_); }
  ExpatReader(const ExpatReader&) = delete;
  ExpatReader& operator=(const ExpatReader&) = delete;

  // Feeds one piece; `final` for the (empty) last call. Throws the first
  // error, a handler's before expat's own.
  void feed(std::string_view data, bool final) {
    const XML_Status status =
        XML_Parse(parser_, data.data(), static_cast<int>(data.size()),
                  final ? XML_TRUE : XML_FALSE);
    if (error_) std::rethrow_exception(error_);
    if (status != XML_STATUS_OK) {
      const XML_Error code = XML_GetErrorCode(parser_);
      if (code == XML_ERROR_NO_MEMORY) {
        throw MemoryError(source_ + ": out of memory");
      }
      throw_parse_error(XML_ErrorString(code),
                        static_cast<long>(XML_GetErrorLineNumber(parser_)),
                        static_cast<long>(XML_GetErrorColumnNumber(parser_)));
    }
  }

 protected:
  // The reader of type R whose handler expat calls with `user_data`.
  template <typename R>
  static R* reader_of(void* user_data) {
    return static_cast<R*>(static_cast<ExpatReader*>(user_data));
  }

  [[noreturn]] void throw_parse_error(const std::string& what, long line,
                                      long column) const {
    throw XmlParseError(source_ + ": " + what + ": line " +
                            std::to_string(line) + ", column " +
                            std::to_string(column),
                        line, column);
  }

  // Stops the parse at a handler's error; the first one is kept.
  void fail(std::exception_ptr error) {
    if (!error_) error_ = std::move(error);
    XML_StopParser(parser_, XML_FALSE);
  }

  const std::string& source_;
  XML_Parser parser_;
  std::exception_ptr error_;

 private:
  // Everything no other handler takes. An entity reference arrives here
  // only when expat may not refuse it (an external entity, or an undeclared
  // one in a document with an external DTD); the host refuses it then, at
  // the reference, naming at most its first 100 bytes.
  static void on_default(void* self_ptr, const XML_Char* s, int len) {
    auto* self = reader_of<ExpatReader>(self_ptr);
    if (len < 2 || s[0] != '&' || self->error_) return;
    try {
      const long line =
          static_cast<long>(XML_GetCurrentLineNumber(self->parser_));
      const long column =
          static_cast<long>(XML_GetCurrentColumnNumber(self->parser_));
      self->throw_parse_error(
          "undefined entity " +
              std::string(s, static_cast<std::size_t>(len < 100 ? len : 100)),
          line, column);
    } catch (...) {
      self->fail(std::current_exception());
    }
  }

  static int on_encoding(void* self_ptr, const XML_Char* name,
                         XML_Encoding* info) {
    auto* self = reader_of<ExpatReader>(self_ptr);
    if (self->error_) return XML_STATUS_ERROR;
    try {
      const std::array<int, 256> map = single_byte_map(name, self->source_);
      std::copy(map.begin(), map.end(), info->map);
      info->data = nullptr;
      info->convert = nullptr;
      info->release = nullptr;
      return XML_STATUS_OK;
    } catch (...) {
      self->fail(std::current_exception());
      return XML_STATUS_ERROR;
    }
  }
};

// Feeds the file's pieces to `reader`, then its end.
void feed_file(FileReader& file, ExpatReader& reader) {
  for (std::size_t size = kFirstPiece;; size = next_piece(size)) {
    const std::string_view piece = file.read(size);
    if (piece.empty()) break;
    reader.feed(piece, false);
  }
  reader.feed({}, true);
}

}  // namespace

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

Document::Document() : doc_(std::make_unique<pugi::xml_document>()) {}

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
    if (self->error_) return;
    try {
      call(self->scan_);
    } catch (...) {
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
  return node.type() == pugi::node_element && tag == node.name() &&
         namespaced_.count(node.internal_object()) == 0;
}

pugi::xml_node Document::append_element(pugi::xml_node parent,
                                        std::string_view tag) {
  pugi::xml_node e = parent.append_child(std::string(tag).c_str());
  if (!e) throw MemoryError(source_ + ": out of memory");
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
    std::uint32_t c = length == 1 ? lead : lead & (0x7fu >> length);
    std::size_t n = 1;
    while (n < length && k + n < text.size() &&
           (static_cast<unsigned char>(text[k + n]) & 0xc0) == 0x80) {
      c = c << 6 | (static_cast<unsigned char>(text[k + n]) & 0x3f);
      ++n;
    }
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

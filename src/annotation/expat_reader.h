// The expat reader that every annotation document reader shares
// (annotation/document.h): expat with the host element tree's settings and
// the pieces a file is fed in. Private to src/annotation; its errors are
// those document.h states.
#pragma once

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "annotation/encoding.h"
#include "host/errors.h"
#include "host/paths.h"

namespace morvell {

// The pieces fed to the parser: 64 KiB first, as the host reads, then each
// twice the last. expat 2.5 scans a token that is still open again with
// every piece, so pieces of one size make a start tag of many attributes
// quadratic; growing ones keep the rescans within twice the file.
constexpr std::size_t kFirstPiece = 64 * 1024;
constexpr std::size_t kLargestPiece = 64 * 1024 * 1024;

inline std::size_t next_piece(std::size_t piece) {
  return piece < kLargestPiece ? 2 * piece : piece;
}

// Names come from expat as "uri}local}prefix", "uri}local" (default
// namespace) or "local".
constexpr char kSeparator = '}';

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
inline void feed_file(FileReader& file, ExpatReader& reader) {
  for (std::size_t size = kFirstPiece;; size = next_piece(size)) {
    const std::string_view piece = file.read(size);
    if (piece.empty()) break;
    reader.feed(piece, false);
  }
  reader.feed({}, true);
}

}  // namespace morvell

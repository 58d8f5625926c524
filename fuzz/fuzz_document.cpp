// Fuzzes the annotation parser: arbitrary bytes as a document. A document
// it accepts must write a file that parses again, and writing reaches a
// fixed point after one round (a raw carriage return the first file holds,
// as the host writes it, is read back as a line end). Parsing the same
// bytes in one piece and from a file in pieces must agree.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "annotation/document.h"
#include "host/errors.h"
#include "host/paths.h"

namespace {

std::string outcome(std::string_view text) {
  try {
    return "ok " + morvell::Document::parse(text, "fuzz.xml").serialize();
  } catch (const morvell::Error& e) {
    return std::string("error ") + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string first = outcome(text);
  if (first.rfind("ok ", 0) != 0) return 0;
  const std::string second = outcome(first.substr(3));
  if (second.rfind("ok ", 0) != 0) std::abort();
  if (outcome(second.substr(3)) != second) std::abort();
  // A large input also goes through the file reader, in pieces.
  if (size > 4096) {
    static const std::string path =
        "/tmp/fuzz_document." + std::to_string(::getpid()) + ".xml";
    morvell::write_file(path, text);
    try {
      const morvell::Document d = morvell::Document::parse_file(path);
      if ("ok " + d.serialize() != first) std::abort();
    } catch (const morvell::XmlParseError&) {
      std::abort();
    }
  }
  return 0;
}

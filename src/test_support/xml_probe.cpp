// Test-only: parses each annotation named on the command line as the
// program does and writes, beside it, "<file>.probe": "ok" and the written
// document, or "error", the error's kind, position and message (one a
// line). The differential test in tests/ compares that with the host.
#include <string>

#include "annotation/document.h"
#include "host/errors.h"
#include "host/paths.h"

int main(int argc, char** argv) {
  for (int k = 1; k < argc; ++k) {
    const std::string path = argv[k];
    std::string report;
    try {
      report = "ok\n" + morvell::Document::parse_file(path).serialize();
    } catch (const morvell::XmlParseError& e) {
      report = "error\n" + e.kind_name() + "\n" + std::to_string(e.line()) +
               " " + std::to_string(e.column()) + "\n" + e.what();
    } catch (const morvell::Error& e) {
      report = "error\n" + e.kind_name() + "\n-\n" + e.what();
    }
    morvell::write_file(path + ".probe", report);
  }
  return 0;
}

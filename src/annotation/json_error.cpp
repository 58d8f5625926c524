/*
 * Parses a refused JSON text a second time with nlohmann-json, to turn a bare reason into a
 * ValueError that gives the place of a syntax error.
 */
#include "annotation/json_error.h"

#include <nlohmann/json.hpp>

#include "host/errors.h"

namespace morvell {

namespace {

// nlohmann-json's words without their "[json.exception.<kind>.<id>] ".
std::string words(const std::exception& e) {
  std::string what = e.what();
  const std::size_t tail = what.find("] ");
  return tail == std::string::npos ? what : what.substr(tail + 2);
}

}  // namespace

void throw_invalid_json(std::string_view text, const std::string& source,
                        const char* reason, OtherCause other) {
  std::string message = reason;
  try {
    // The value is dropped: parsing is done for the exception it may throw.
    const auto parsed = nlohmann::json::parse(text.begin(), text.end());
    (void)parsed;
  } catch (const nlohmann::json::parse_error& e) {
    // parse_error derives from nlohmann::json::exception, so it has to be caught first.
    throw ValueError(source + ": invalid JSON at byte " +
                     std::to_string(e.byte) + ": " + words(e));
  } catch (const nlohmann::json::exception& e) {
    if (other == OtherCause::kAdded) message += " (" + words(e) + ")";
  }
  throw ValueError(source + ": invalid JSON: " + message);
}

}  // namespace morvell

// The message for a JSON text that simdjson refused, shared by the readers
// of COCO files (annotation/coco.cpp) and of detection results
// (merge/detections.cpp). simdjson reads fast but does not say where a
// text goes wrong; nlohmann-json reads the refused text again to tell the
// byte, line and column.
#pragma once

#include <string>
#include <string_view>

namespace morvell {

// What the message gives when nlohmann-json refuses the text for another
// cause than its syntax (a number beyond a double).
enum class OtherCause {
  kLeftOut,  // simdjson's reason alone
  kAdded,    // simdjson's reason, then nlohmann-json's words in brackets
};

// Throws ValueError "<source>: invalid JSON at byte <n>: <nlohmann-json's
// words>" where nlohmann-json finds the syntax error, else "<source>:
// invalid JSON: <reason>" (`reason` is simdjson's error message), with
// " (<words>)" after it as `other` says.
[[noreturn]] void throw_invalid_json(std::string_view text,
                                     const std::string& source,
                                     const char* reason, OtherCause other);

}  // namespace morvell

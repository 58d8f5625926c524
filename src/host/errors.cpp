/*
 * Turns error kinds and errno values into the host's exception names and message texts. An OSError
 * builds its message once, at construction, with the path quoted by python_repr(), and keeps the
 * errno so that kind_name() can pick the subclass name later. Kinds without an override take their
 * name from the switch in Error::kind_name().
 */
#include "host/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace morvell {

std::string Error::kind_name() const {
  switch (kind_) {
    case ErrorKind::kIndex:
      return "IndexError";
    case ErrorKind::kValue:
      return "ValueError";
    case ErrorKind::kType:
      return "TypeError";
    case ErrorKind::kAttribute:
      return "AttributeError";
    case ErrorKind::kOS:
      return "OSError";
    case ErrorKind::kZeroDivision:
      return "ZeroDivisionError";
    case ErrorKind::kXmlParse:
      return "xml.etree.ElementTree.ParseError";
    case ErrorKind::kMemory:
      return "MemoryError";
    case ErrorKind::kOverflow:
      return "OverflowError";
    case ErrorKind::kRuntime:
      return "RuntimeError";
    case ErrorKind::kLookup:
      return "LookupError";
    case ErrorKind::kUsage:
      return "UsageError";
  }
  // With no default case above, a compiler can warn about an enumerator left out; only a value
  // outside the enum gets here.
  return "Error";
}

namespace {

std::string os_message(int error_number, const std::string& path) {
  return "[Errno " + std::to_string(error_number) + "] " +
         std::strerror(error_number) + ": " + python_repr(path);
}

}  // namespace

OSError::OSError(int error_number, const std::string& path)
    : Error(ErrorKind::kOS, os_message(error_number, path)),
      errno_(error_number),
      path_(path) {}

// The std:: is needed: a plain strerror would find this member, which takes no argument.
std::string OSError::strerror() const { return std::strerror(errno_); }

std::string OSError::kind_name() const {
  switch (errno_) {
    case ENOENT:
      return "FileNotFoundError";
    case EACCES:
    case EPERM:
      return "PermissionError";
    case ENOTDIR:
      return "NotADirectoryError";
    case EISDIR:
      return "IsADirectoryError";
    case EEXIST:
      return "FileExistsError";
    default:
      return "OSError";
  }
}

std::string XmlParseError::kind_name() const {
  return "xml.etree.ElementTree.ParseError";
}

std::string python_repr(const std::string& text) {
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  // Double quotes are used only when the text has a single quote and no double one; with both,
  // single quotes enclose it and the inner ones are escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  // Taken as unsigned, bytes from 0x80 up don't compare below 0x20, so UTF-8 passes through
  // unchanged.
  for (unsigned char c : text) {
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // Room for four characters, such as \x00, and the terminating null.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

}  // namespace morvell

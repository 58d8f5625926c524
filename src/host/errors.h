// The error vocabulary of morvell.
//
// Every failure the system reports is one of the host's exception kinds:
// each kind below is a C++ exception type that carries its message (and, for
// OSError, the errno and the path). Code anywhere in the core throws these
// and nothing else; the binding maps each kind to its Python class in one
// place, and the program's front end prints them as "Kind: message".
//
// Nothing in the core catches an Error to recover from it: the first one
// ends the run.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace morvell {

enum class ErrorKind {
  kIndex,
  kValue,
  kType,
  kAttribute,
  kOS,
  kZeroDivision,
  kXmlParse,
  kMemory,
  kOverflow,
  kRuntime,
  kLookup,
  kUsage,
};

// Base of every error the system raises. what() is the message alone.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}

  ErrorKind kind() const { return kind_; }

  // The host's name of the kind, as it would end a traceback:
  // "ValueError", "FileNotFoundError", "xml.etree.ElementTree.ParseError"...
  virtual std::string kind_name() const;

  // The layers the error passed through on its way out, innermost first
  // ("morvell.split_img" for the tiler); the binding turns them into
  // traceback frames.
  const std::vector<std::string>& frames() const { return frames_; }
  void add_frame(const std::string& function) { frames_.push_back(function); }

 private:
  ErrorKind kind_;
  std::vector<std::string> frames_;
};

class IndexError : public Error {
 public:
  explicit IndexError(const std::string& m) : Error(ErrorKind::kIndex, m) {}
};

class ValueError : public Error {
 public:
  explicit ValueError(const std::string& m) : Error(ErrorKind::kValue, m) {}
};

class TypeError : public Error {
 public:
  explicit TypeError(const std::string& m) : Error(ErrorKind::kType, m) {}
};

class AttributeError : public Error {
 public:
  explicit AttributeError(const std::string& m)
      : Error(ErrorKind::kAttribute, m) {}
};

class ZeroDivisionError : public Error {
 public:
  explicit ZeroDivisionError(const std::string& m)
      : Error(ErrorKind::kZeroDivision, m) {}
};

class MemoryError : public Error {
 public:
  explicit MemoryError(const std::string& m) : Error(ErrorKind::kMemory, m) {}
};

class OverflowError : public Error {
 public:
  explicit OverflowError(const std::string& m)
      : Error(ErrorKind::kOverflow, m) {}
};

class RuntimeError : public Error {
 public:
  explicit RuntimeError(const std::string& m) : Error(ErrorKind::kRuntime, m) {}
};

// A name the host looks up and does not find (a codec name).
class LookupError : public Error {
 public:
  explicit LookupError(const std::string& m) : Error(ErrorKind::kLookup, m) {}
};

// A command line the program does not take: a bad or missing option value,
// or options that do not go together. The program's front end prints it
// and exits with status 2 before anything is read or created.
class UsageError : public Error {
 public:
  explicit UsageError(const std::string& m) : Error(ErrorKind::kUsage, m) {}
};

// A failed operating-system call on a path. The message is the host's form,
// "[Errno 2] No such file or directory: 'a/b'"; strerror() is the text alone.
class OSError : public Error {
 public:
  OSError(int error_number, const std::string& path);

  int error_number() const { return errno_; }
  const std::string& path() const { return path_; }
  std::string strerror() const;

  // The host's subclass for the errno: FileNotFoundError, PermissionError,
  // NotADirectoryError, IsADirectoryError, FileExistsError, else OSError.
  std::string kind_name() const override;

 private:
  int errno_;
  std::string path_;
};

// A document that is not well-formed XML. line and column follow the host's
// convention (line from 1, column from 0).
class XmlParseError : public Error {
 public:
  XmlParseError(const std::string& message, long line, long column)
      : Error(ErrorKind::kXmlParse, message), line_(line), column_(column) {}

  long line() const { return line_; }
  long column() const { return column_; }
  std::string kind_name() const override;

 private:
  long line_;
  long column_;
};

// The host's repr() of a byte string: quoted, with quotes, backslashes and
// control bytes escaped, as the host shows a text in its own messages.
std::string python_repr(const std::string& text);

}  // namespace morvell

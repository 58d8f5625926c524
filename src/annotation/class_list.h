// Class names and their ids, for both programs: ids are indices into the
// list (YOLO counts from 0, COCO's category ids are index + 1).
//
// A class file (--classes, YOLO's classes.txt) holds one name a line in id
// order, so a name's line tells its id. A blank line before a name is
// refused: skipping it would give every later name the id of the line
// before it, and the labels would come out silently wrong. Blank lines at
// the end are allowed.
//
// Failures: ValueError naming where the names came from, and the line for
// a class file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvell {

class ClassList {
 public:
  ClassList() = default;
  // `names` in id order; `origin` says where they came from, for messages
  // ("--classes c.txt"). Throws ValueError for an empty or repeated name.
  ClassList(std::vector<std::string> names, std::string origin);

  const std::vector<std::string>& names() const { return names_; }
  const std::string& origin() const { return origin_; }
  std::size_t size() const { return names_.size(); }
  std::optional<std::int64_t> id_of(const std::string& name) const;

 private:
  std::vector<std::string> names_;
  std::map<std::string, std::int64_t> ids_;
  std::string origin_;
};

// The names of a class file's lines, white space around each dropped: the
// name of id k stands on line k + 1. Blank lines at the end are dropped; a
// blank line before a name is ValueError "<source>:<line>: an empty class
// name". Repeated names are left to the caller, whose message names them.
std::vector<std::string> class_file_names(const std::vector<std::string>& lines,
                                          const std::string& source);

// morvell's class file at `path`: its lines end at "\n", "\r\n" or a lone
// "\r", as the host's text files do; an empty file is an empty list.
// `origin` names the list in later messages. Throws OSError or ValueError
// (a repeated name: "<origin>: class '<name>' is named twice").
ClassList read_class_file(const std::string& path, const std::string& origin);

}  // namespace morvell

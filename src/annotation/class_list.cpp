/*
 * Keeps names and their indices in step, refusing blanks and repeats. A class file's lines are
 * stripped and checked for blanks first, and the constructor then finds repeats while it fills the
 * map from name to id.
 */
#include "annotation/class_list.h"

#include "host/errors.h"
#include "host/paths.h"
#include "host/text.h"

namespace morvell {

ClassList::ClassList(std::vector<std::string> names, std::string origin)
    : names_(std::move(names)), origin_(std::move(origin)) {
  // The parameters have been moved from by now, so the checks and messages read the members.
  for (std::size_t k = 0; k < names_.size(); ++k) {
    if (names_[k].empty()) {
      throw ValueError(origin_ + ": class " + std::to_string(k) +
                       " has no name");
    }
    // emplace() reports false when the name is already a key: {"a", "b", "a"} throws at k = 2.
    if (!ids_.emplace(names_[k], static_cast<std::int64_t>(k)).second) {
      throw ValueError(origin_ + ": class " + python_repr(names_[k]) +
                       " is named twice");
    }
  }
}

std::optional<std::int64_t> ClassList::id_of(const std::string& name) const {
  const auto it = ids_.find(name);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> class_file_names(const std::vector<std::string>& lines,
                                          const std::string& source) {
  std::size_t count = lines.size();
  while (count > 0 && strip_space(lines[count - 1]).empty()) --count;
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::string_view name = strip_space(lines[k]);
    if (name.empty()) {
      throw ValueError(source + ":" + std::to_string(k + 1) +
                       ": an empty class name");
    }
    names.emplace_back(name);
  }
  return names;
}

ClassList read_class_file(const std::string& path, const std::string& origin) {
  return ClassList(class_file_names(read_lines(path), path), origin);
}

}  // namespace morvell

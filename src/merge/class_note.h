// What the detection readers share: the words for a class that a --classes
// list does not hold, numbers read from fields, the files of a directory.
// Internal to the merge.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "annotation/class_list.h"

namespace morvell::merge {

// " is not in --classes (<origin>, <n> classes)", to follow the class.
std::string classes_note(const ClassList& classes);

// A finite number from a text, or ValueError "<where><what> is not a
// number: '<text>'" (or "is not a finite number").
double finite_number(std::string_view text, const std::string& where,
                     const std::string& what);

// Every file below `dir` with this extension, as (relative name without
// the extension, path), sorted by name. Directory links are not followed.
// OSError for a missing or unreadable directory.
std::vector<std::pair<std::string, std::string>> files_below(
    const std::string& dir, std::string_view extension);

}  // namespace morvell::merge

// The words the detection readers share for a class that a --classes list
// does not hold. Internal to the merge.
#pragma once

#include <string>

#include "annotation/class_list.h"

namespace morvell::merge {

// " is not in --classes (<origin>, <n> classes)", to follow the class.
std::string classes_note(const ClassList& classes);

}  // namespace morvell::merge

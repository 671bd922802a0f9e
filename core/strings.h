// strings.h: texts of the string table (AppInstance's resources) for parts
// of a line: a formatted one, and one of the alternatives a string holds
// with '|' between them (the reasons of one kind of outcome, kept as one
// string so that they are translated together).
#pragma once

#include "platform.h"

#include <string>

// printf-style (%ls for texts, %u/%d for numbers), at most 1000 characters.
std::wstring FormatString(unsigned int formatId, ...);
// Alternative `which` (from 0) of the string; empty when it has none.
std::wstring StringAlternative(unsigned int id, size_t which);

// Text helpers.
#pragma once

#include <string>

namespace plindo::utils::strings {

// The text with ASCII letters in lower case; other bytes are left alone.
// Used as the value converter of level-name options.
std::string force_lower_str(const std::string& text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values past the Unicode range). YAML and JSON writers refuse other text.
bool is_valid_utf8(const std::string& s);

// The number of characters (code points) of UTF-8 text: the width a usage
// prefix takes on a terminal, whatever the program's name is written in.
size_t char_count(const std::string& utf8);

}  // namespace plindo::utils::strings

// Text helpers.
#pragma once

#include <string>

namespace plindo::utils::strings {

// The text with ASCII letters in lower case; other bytes are left alone.
// Used as the value converter of level-name options.
std::string force_lower_str(const std::string& text);

}  // namespace plindo::utils::strings

#include "host/strings.h"

namespace plindo::utils::strings {

std::string force_lower_str(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace plindo::utils::strings

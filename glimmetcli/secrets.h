// Values that must never reach a log, a printed report or a mail (the upload
// token). Texts that the front end shows pass through mask_secrets.
#pragma once

#include <string>

namespace plindo::glimmet::glimmetcli {

void register_secret(const std::string& value);
void clear_secrets();
// `text` with every registered secret shown as "***".
std::string mask_secrets(std::string text);

}  // namespace plindo::glimmet::glimmetcli

// Values that must never reach a log, a printed report or a mail (the upload
// token). Texts that the front end shows pass through mask_secrets.
#pragma once

#include <string>
#include <vector>

namespace plindo::glimmet::glimmetcli {

// A secret in every form it may be sent or shown in (as given, without
// double quotes, without CR and LF, without surrounding blanks).
void register_secret(const std::string& value);
// The upload token as the command line carries it, registered before any
// parser reads that line, so a parse error never shows it: option words with
// the value attached (abbreviated or ambiguous ones too) and value words.
void register_command_line_secrets(const std::vector<std::string>& args);
void clear_secrets();
// `text` with every registered secret shown as "***": a form of 8 or more
// characters wherever it stands; a shorter one only in its option word or
// right after an Authorization header name (a peer's echo of the request).
std::string mask_secrets(std::string text);

}  // namespace plindo::glimmet::glimmetcli

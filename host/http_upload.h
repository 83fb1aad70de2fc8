// One multipart/form-data POST, as the results upload needs it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/error.h"

namespace plindo::utils::http {

// The request could not be made or answered: no connection, a time-out, a URL
// that is not http(s).
PLINDO_ERROR(HttpError, OSError);

struct FilePart {
  std::string name;      // form field name
  std::string data;      // the bytes sent; may be empty
  std::string filename;  // file name announced in the part
  std::string content_type = "application/octet-stream";
};

struct Response {
  bool ok = false;  // status below 400
  long status_code = 0;
  std::string text;  // the body as received, its first kMaxResponseText bytes
};

// A peer's reply is shown in a log line: a huge one is cut, not held whole.
constexpr size_t kMaxResponseText = 64 * 1024;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Posts `fields` (in order) and then `file` to `url`, with the extra `headers`,
// within `timeout_sec` seconds for the whole exchange. Any status is a
// response; only a failure to get one raises HttpError. Redirects are not
// followed and only http and https URLs are accepted.
Response post_multipart(const std::string& url, const Fields& fields, const std::optional<FilePart>& file,
                        const Fields& headers, long timeout_sec);

}  // namespace plindo::utils::http

#include "host/http_upload.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>

#include "host/curl_api.h"
#include "host/signals.h"

namespace plindo::utils::http {
namespace {

size_t write_cb(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* body = static_cast<std::string*>(userdata);
  size_t n = size * nmemb;
  if (body->size() < kMaxResponseText) body->append(ptr, std::min(n, kMaxResponseText - body->size()));
  return n;  // the rest is read and dropped, so the exchange still completes
}

// A header value never carries a line break: it would start a header of its own.
std::string one_line(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

struct Handles {
  CURL* curl = nullptr;
  curl_mime* mime = nullptr;
  curl_slist* headers = nullptr;
  ~Handles() {
    const auto& c = curlapi::api();
    if (mime) c.mime_free(mime);
    if (headers) c.slist_free_all(headers);
    if (curl) c.easy_cleanup(curl);
  }
};

// Ends a transfer early when a signal waits for its handler.
int abort_on_signal(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return signals::pending() ? 1 : 0;
}

}  // namespace

Response post_multipart(const std::string& url, const Fields& fields, const std::optional<FilePart>& file,
                        const Fields& headers, long timeout_sec) {
  const auto& c = curlapi::api();
  Handles h;
  h.curl = c.easy_init();
  if (!h.curl) throw HttpError("Could not start an HTTP transfer.");
  h.mime = c.mime_init(h.curl);
  for (const auto& [name, value] : fields) {
    curl_mimepart* part = c.mime_addpart(h.mime);
    c.mime_name(part, name.c_str());
    c.mime_data(part, value.data(), value.size());
  }
  if (file) {
    curl_mimepart* part = c.mime_addpart(h.mime);
    c.mime_name(part, file->name.c_str());
    c.mime_data(part, file->data.data(), file->data.size());
    if (!file->filename.empty()) c.mime_filename(part, file->filename.c_str());
    if (!file->content_type.empty()) c.mime_type(part, file->content_type.c_str());
  }
  // Without this curl waits for a "100 Continue" that many servers never send.
  h.headers = c.slist_append(h.headers, "Expect:");
  for (const auto& [name, value] : headers) {
    std::string line = one_line(name) + ": " + one_line(value);
    h.headers = c.slist_append(h.headers, line.c_str());
  }
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  c.easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  c.easy_setopt(h.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h.curl, CURLOPT_MIMEPOST, h.mime);
  c.easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
  c.easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, write_cb);
  c.easy_setopt(h.curl, CURLOPT_WRITEDATA, &body);
  c.easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h.curl, CURLOPT_TIMEOUT, timeout_sec);
  c.easy_setopt(h.curl, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h.curl, CURLOPT_XFERINFOFUNCTION, abort_on_signal);
  c.easy_setopt(h.curl, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = c.easy_perform(h.curl);
  // A signal that arrived meanwhile (an interrupt from the keyboard) gets its
  // handler run here, so its error wins over the aborted transfer.
  if (rc == CURLE_ABORTED_BY_CALLBACK) signals::check_signals();
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : c.easy_strerror(rc);
    throw HttpError(fmt::format("POST to {} failed: {}", url, why));
  }
  Response r;
  c.easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &r.status_code);
  r.ok = r.status_code < 400;
  r.text = std::move(body);
  return r;
}

}  // namespace plindo::utils::http

/*
 * Builds a plain-text mail as RFC 5322 wire text and hands it to an SMTP relay through libcurl.
 * message() strips line breaks from header values, picks 7bit, 8bit or quoted-printable for the
 * body, and adds Date and Message-ID. send() checks the relay setting, feeds that text to libcurl
 * through read_cb and turns any failure into EmailError. A pending signal cuts the transfer short
 * so that its handler decides the error.
 */
#include "host/email.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "host/curl_api.h"
#include "host/signals.h"

namespace plindo::utils::email {
namespace {

// Long enough for a slow relay, short enough that a dead one does not hold up
// the report of a failed run for minutes.
constexpr long kConnectTimeoutSec = 20;
constexpr long kTimeoutSec = 60;
// RFC 5322 line limit, CRLF excluded.
constexpr size_t kMaxLineLength = 998;

// Header values never carry line breaks: a subject or an address with one
// would otherwise start headers of its own.
std::string one_line(const std::string& s) {
  // Each CR or LF becomes one space, so "a\r\nb" turns into "a  b" with two spaces.
  std::string out;
  for (char c : s) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out;
}

bool is_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Encodes three bytes at a time into four table characters. One leftover byte gives two characters
// plus "==", two leftover bytes give three plus "=", so 4 input bytes give 8 characters.
std::string base64(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += tbl[v >> 6 & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += tbl[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// Non-ASCII values go out as one base64 encoded word tagged utf-8, because raw 8-bit bytes are not
// allowed in headers; ASCII values pass once their line breaks are gone.
std::string header_text(const std::string& value) {
  std::string v = one_line(value);
  if (is_ascii(v)) return v;
  return "=?utf-8?b?" + base64(v) + "?=";
}

// Every line break becomes CRLF, whatever the body used.
std::vector<std::string> body_lines(const std::string& body) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r') {
      lines.push_back(cur);
      cur.clear();
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The text after the last break is always pushed, even when empty: "a\n" gives {"a", ""}, so
  // joining with CRLF keeps the final break.
  lines.push_back(cur);
  return lines;
}

// Lines are rejoined with hard CRLF breaks. Inside a line, soft breaks ("=" plus CRLF) keep each
// encoded line at 75 characters of content plus the "=".
std::string quoted_printable(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    std::string enc;
    size_t col = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      unsigned char c = line[i];
      bool last = i + 1 == line.size();
      std::string piece;
      // A space or tab is literal except at line end, where it becomes =20 or =09 so trailing
      // whitespace survives; "=" always becomes =3D.
      if ((c == ' ' || c == '\t') && !last)
        piece = std::string(1, c);
      else if (c >= 33 && c <= 126 && c != '=')
        piece = std::string(1, c);
      else
        piece = fmt::format("={:02X}", c);
      // Breaks before a piece would pass column 75, so an escape such as =3D is never split. A
      // 3000-character line of "x" becomes 40 lines of 75 with 39 soft breaks.
      if (col + piece.size() > 75) {
        enc += "=\r\n";
        col = 0;
      }
      enc += piece;
      col += piece.size();
    }
    out += enc;
    if (n + 1 < lines.size()) out += "\r\n";
  }
  return out;
}

std::string rfc2822_date(std::time_t t) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff is seconds east of UTC; in minutes, -330 prints as -0530 and 60 as +0100.
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60,
                     off % 60);
}

std::string node_name() {
  struct utsname u {};
  if (uname(&u) == 0 && u.nodename[0]) return u.nodename;
  return "localhost";
}

// Joins microseconds since the epoch, the process id, an atomic per-process counter and a random
// 32-bit hex value. Ids therefore differ within one microsecond and across processes.
std::string message_id() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  return fmt::format("<{}.{}.{}.{:08x}@{}>", us, getpid(), counter++, rd(), node_name());
}

// The address inside "Name <addr>" or the text itself.
std::string envelope_address(const std::string& s) {
  // Takes the text between the first < and the last >. "Joe <j@x>" gives "<j@x>", and a bare "j@x"
  // also gives "<j@x>".
  auto lt = s.find('<');
  auto gt = s.rfind('>');
  std::string a =
      (lt != std::string::npos && gt != std::string::npos && gt > lt) ? s.substr(lt + 1, gt - lt - 1) : s;
  return "<" + one_line(a) + ">";
}

bool valid_relay(const std::string& r) {
  if (r.empty()) return false;
  for (char c : r)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' ||
          c == ']' || c == '_'))
      return false;
  return true;
}

struct Reader {
  const std::string* data;
  size_t pos = 0;
};

size_t read_cb(char* buf, size_t size, size_t nitems, void* userp) {
  auto* r = static_cast<Reader*>(userp);
  // Copies at most the room libcurl offers, starting where the last call stopped. Once all is sent
  // it returns 0, which ends the upload.
  size_t n = std::min(size * nitems, r->data->size() - r->pos);
  std::memcpy(buf, r->data->data() + r->pos, n);
  r->pos += n;
  return n;
}

// Ends a transfer early when a signal waits for its handler.
int abort_on_signal(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return signals::pending() ? 1 : 0;
}

}  // namespace

std::string smtp_relay() {
  const char* v = std::getenv("GLIMMET_SMTP_RELAY");
  if (v && *v) return v;
  return "localhost:25";
}

EmailMsg::EmailMsg(std::string sender, std::string recipient, std::string subject, std::string body)
    : sender_(std::move(sender)),
      recipient_(std::move(recipient)),
      subject_(std::move(subject)),
      body_(std::move(body)) {}

std::string EmailMsg::message() const {
  auto lines = body_lines(body_);
  bool long_lines = false;
  // Only a line over 998 characters forces quoted-printable; other bodies go out unencoded with
  // CRLF line ends.
  for (auto& l : lines) long_lines = long_lines || l.size() > kMaxLineLength;
  std::string m;
  m += "From: " + header_text(sender_) + "\r\n";
  m += "To: " + header_text(recipient_) + "\r\n";
  m += "Subject: " + header_text(subject_) + "\r\n";
  m += "Date: " + rfc2822_date(std::time(nullptr)) + "\r\n";
  m += "Message-ID: " + message_id() + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  if (long_lines) {
    m += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    m += quoted_printable(lines);
  } else {
    // 7bit when every body byte is ASCII, otherwise 8bit, since raw UTF-8 bytes are sent
    // unencoded.
    m += std::string("Content-Transfer-Encoding: ") + (is_ascii(body_) ? "7bit" : "8bit") + "\r\n\r\n";
    for (size_t i = 0; i < lines.size(); ++i) {
      m += lines[i];
      if (i + 1 < lines.size()) m += "\r\n";
    }
  }
  m += "\r\n";
  return m;
}

void EmailMsg::send() const {
  const auto& c = curlapi::api();
  std::string relay = smtp_relay();
  if (!valid_relay(relay))
    throw EmailError(fmt::format(
        "Invalid mail relay setting GLIMMET_SMTP_RELAY={}: expected host or host:port", py_repr_str(relay)));
  // read_cb reads data through reader's pointer, so both locals must live until easy_perform
  // returns.
  std::string data = message();
  Reader reader{&data};
  CURL* curl = c.easy_init();
  if (!curl) throw EmailError("Could not start a mail transfer.");
  struct curl_slist* rcpt = c.slist_append(nullptr, envelope_address(recipient_).c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url = "smtp://" + relay;
  std::string from = envelope_address(sender_);
  c.easy_setopt(curl, CURLOPT_URL, url.c_str());
  c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp");
  c.easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  c.easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  c.easy_setopt(curl, CURLOPT_READFUNCTION, read_cb);
  c.easy_setopt(curl, CURLOPT_READDATA, &reader);
  c.easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  // Keeps libcurl from using signals of its own, such as alarms for timeouts, which would mix with
  // the process's signal handling.
  c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
  c.easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSec);
  c.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_on_signal);
  // libcurl calls the progress callback only with progress reporting on; without this,
  // abort_on_signal would never run.
  c.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = c.easy_perform(curl);
  c.slist_free_all(rcpt);
  c.easy_cleanup(curl);
  // A signal that arrived meanwhile gets its handler run here, so its error
  // (an interrupt from the keyboard) wins over the aborted transfer.
  if (rc == CURLE_ABORTED_BY_CALLBACK) signals::check_signals();
  if (rc != CURLE_OK) {
    // The error buffer usually holds the more specific text; if it stayed empty, the generic text
    // for the code is used.
    std::string why = errbuf[0] ? errbuf : c.easy_strerror(rc);
    throw EmailError(fmt::format("Could not send mail to {} through smtp://{}: {}", recipient_, relay, why));
  }
}

}  // namespace plindo::utils::email

// The pieces both ends of the channel share: trees written as XML-RPC text
// and read back with expat, and HTTP messages read and written over a socket
// under a deadline. Internal to the rpc library.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/node.h"

namespace plindo::rpc::detail {

// How deep a tree may nest, counted in containers, either way.
constexpr int kMaxDepth = 1000;

// A method call and a method response as XML-RPC text. Nulls cross as nil
// in responses only (TypeError in calls). Objects, floats that are not
// finite, text that is not valid UTF-8 or holds a character XML cannot carry,
// and trees deeper than kMaxDepth raise; the message says where in the tree.
std::string write_call(const std::string& method, const std::vector<Node>& params);
std::string write_response(const Node& result);
// The fault struct's member that carries the failed call's error as its tree
// form ({type, message, traceback, cause} and its kind's own fields), beside
// faultCode and faultString. XML-RPC clients read those two by name and pass
// over other members, so any peer still reads the fault as before.
inline constexpr const char* kFaultErrorMember = "errorTree";
// Bounds on what that member carries.
inline constexpr int kMaxFaultErrors = 64;             // errors along the cause chain
inline constexpr size_t kMaxFaultText = 64 * 1024;     // bytes of one text
inline constexpr size_t kMaxFaultBytes = 1024 * 1024;  // bytes of all its texts
inline constexpr size_t kMaxFaultListItems = 1000;     // texts in one list

// What of an error's tree crosses in a fault, either way: the tree's text
// members, scalars and lists of texts, each text made safe to carry
// (xml_safe) and cut to the bounds above (a traceback keeps its end, where
// the error was raised); at most kMaxFaultErrors errors along the cause
// chain, fewer when the texts use up kMaxFaultBytes. A member of another
// kind, and the cause link when it leads to no mapping, are left out, so the
// result holds no null. Not a mapping: null.
Node bounded_error_tree(const Node& tree);

// A fault response; `text` is made safe to carry first (xml_safe). A mapping
// `error` is carried as kFaultErrorMember (bounded_error_tree).
std::string write_fault(int code, const std::string& text, const Node& error = Node());
// Appends `s` with the characters markup needs escaped.
void escape(std::string& out, std::string_view s);

// A method call as read.
struct Call {
  std::string method;
  std::vector<Node> params;
};
// A method response as read: its one value, or a fault. `fault_error` is the
// fault's kFaultErrorMember as read when that is a mapping, else null; Fault
// bounds it (bounded_error_tree).
struct Reply {
  Node value;
  std::optional<std::pair<int, std::string>> fault;
  Node fault_error;
};
// Read a message written by either end (or any XML-RPC peer). A document
// type declaration is refused before anything in it is read, so no entity is
// ever declared or expanded; trees deeper than kMaxDepth are refused as they
// are read, never built. ValueError says what is wrong.
Call read_call(std::string_view xml);
Reply read_reply(std::string_view xml);

// Whether `s` is valid UTF-8 made only of characters XML 1.0 can carry.
bool is_xml_text(std::string_view s);
// `s` with every byte or character that is_xml_text refuses written as
// \xNN, for messages that must cross whatever they hold.
std::string xml_safe(std::string_view s);

std::string base64_encode(std::string_view in);
std::optional<std::string> base64_decode(std::string_view in);

// Compares without leaking, through its timing, where two texts differ.
bool equal_constant_time(std::string_view a, std::string_view b);

// A problem caused by the peer: it hung up, was too slow, sent too much or
// sent something that is not HTTP. Such a problem costs only its connection.
// `err` is the socket's errno, 0 for a time-out or a message that is not
// HTTP; `timed_out` tells the time-out apart.
struct PeerError : std::runtime_error {
  explicit PeerError(const std::string& what, int err = 0, bool timed_out = false)
      : std::runtime_error(what), err(err), timed_out(timed_out) {}
  int err;
  bool timed_out;
};

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Now plus `seconds`; nullopt stays nullopt (no limit).
Deadline deadline_in(std::optional<double> seconds);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Waits until `fd` is ready for `events`, running pending signal handlers.
// The deadline raises PeerError (timed out).
void wait_ready(int fd, short events, Deadline deadline);

// Sends all of `data` on a non-blocking socket (no SIGPIPE). Waits run
// pending signal handlers. A hang-up or the deadline raises PeerError.
void send_all(int fd, std::string_view data, Deadline deadline);

// Reads what is there (at most `max` bytes) into `buf`, waiting until some
// arrives. Returns false at end of stream. A reset or the deadline raises
// PeerError.
bool recv_some(int fd, std::string& buf, size_t max, Deadline deadline);

// Reads what is there without waiting (at most `max` bytes) into `buf`.
// Returns the number of bytes read (0 when nothing waits); end of stream or a
// reset raises PeerError.
size_t recv_ready(int fd, std::string& buf, size_t max);

// The head of an HTTP message: its first line and its fields in order.
struct Head {
  std::string start_line;
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of the first field of that name (case-insensitive).
  std::optional<std::string> field(std::string_view name) const;
};

// The head at the start of `buf`, once all of it is there (what follows it
// stays in `buf`); nullopt while it is not. PeerError when the head is
// longer than `max_head` bytes or broken. `scanned` (0 at first) keeps how
// much of `buf` is known to hold no end of the head, so that a head arriving
// a byte at a time is searched once.
std::optional<Head> take_head(std::string& buf, size_t max_head, size_t& scanned);

// Reads until the end of the head (at most `max_head` bytes); `buf` keeps
// what came after it. PeerError when the stream ends first or the head is
// too long or broken.
Head read_head(int fd, std::string& buf, size_t max_head, Deadline deadline);

// A Content-Length value: digits only, else nullopt.
std::optional<size_t> parse_length(const std::string& text);

}  // namespace plindo::rpc::detail

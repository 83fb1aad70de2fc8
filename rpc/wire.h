// The pieces both ends of the channel share: trees to and from xmlrpc-c's
// values, and HTTP messages read and written over a socket under a deadline.
// Internal to the rpc library.
#pragma once

#include <xmlrpc-c/base.h>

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

// xmlrpc-c's error environment, cleaned on every way out.
class Env {
 public:
  Env() { xmlrpc_env_init(&env_); }
  ~Env() { xmlrpc_env_clean(&env_); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  xmlrpc_env* get() { return &env_; }
  bool failed() const { return env_.fault_occurred != 0; }
  int code() const { return env_.fault_code; }
  std::string message() const { return env_.fault_string ? env_.fault_string : ""; }

 private:
  xmlrpc_env env_;
};

// One owned reference to an xmlrpc-c value.
class Value {
 public:
  Value() = default;
  explicit Value(xmlrpc_value* v) : v_(v) {}
  ~Value() { reset(); }
  Value(Value&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      reset();
      v_ = std::exchange(o.v_, nullptr);
    }
    return *this;
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  xmlrpc_value* get() const { return v_; }
  xmlrpc_value** out() {
    reset();
    return &v_;
  }
  void reset() {
    if (v_) xmlrpc_DECREF(v_);
    v_ = nullptr;
  }

 private:
  xmlrpc_value* v_ = nullptr;
};

// An xmlrpc-c memory block, freed on every way out.
class MemBlock {
 public:
  MemBlock();
  explicit MemBlock(xmlrpc_mem_block* b) : b_(b) {}
  ~MemBlock();
  MemBlock(const MemBlock&) = delete;
  MemBlock& operator=(const MemBlock&) = delete;
  xmlrpc_mem_block* get() const { return b_; }
  std::string str() const;

 private:
  xmlrpc_mem_block* b_ = nullptr;
};

// Raises the caught xmlrpc-c failure as a ValueError with `what` in front.
void check(Env& env, const std::string& what);

// A method call and a method response as XML-RPC text. Nulls cross as nil
// in responses only (TypeError in calls). Objects, floats that are not
// finite, text that is not valid UTF-8 or holds a character XML cannot carry,
// and trees deeper than kMaxDepth raise; the message says where in the tree.
std::string write_call(const std::string& method, const std::vector<Node>& params);
std::string write_response(const Node& result);
// Appends `s` with the characters markup needs escaped.
void escape(std::string& out, std::string_view s);
// Value to tree, with the same depth bound and text checks.
Node from_xmlrpc(xmlrpc_value* v);
// An array value of positional parameters to a list of trees.
std::vector<Node> params_from_xmlrpc(xmlrpc_value* array);

// Whether `s` is valid UTF-8 made only of characters XML 1.0 can carry.
bool is_xml_text(std::string_view s);
// `s` with every byte or character that is_xml_text refuses, and every
// character beyond U+FFFF (which xmlrpc-c cannot read), written as \xNN, for
// messages that must cross whatever they hold.
std::string xml_safe(std::string_view s);

// Whether the elements of `xml` nest at most `max_depth` deep. xmlrpc-c
// frees its element tree recursively, so deeper input must never reach it.
bool xml_nesting_within(std::string_view xml, size_t max_depth);
// Element levels a message of a tree within kMaxDepth needs, with room to
// spare: three per container level (value, struct, member) plus the frame.
constexpr size_t kMaxXmlNesting = 3 * kMaxDepth + 16;

std::string base64_encode(std::string_view in);
std::optional<std::string> base64_decode(std::string_view in);

// Compares without leaking, through its timing, where two texts differ.
bool equal_constant_time(std::string_view a, std::string_view b);

// A problem caused by the peer: it hung up, was too slow, sent too much or
// sent something that is not HTTP. Such a problem costs only its connection.
// `err` is the socket's errno, 0 for a time-out or a message that is not
// HTTP.
struct PeerError : std::runtime_error {
  explicit PeerError(const std::string& what, int err = 0) : std::runtime_error(what), err(err) {}
  int err;
};

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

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

// Sends all of `data` on a non-blocking socket (no SIGPIPE). Waits run
// pending signal handlers. A hang-up or the deadline raises PeerError.
void send_all(int fd, std::string_view data, Deadline deadline);

// Reads what is there (at most `max` bytes) into `buf`, waiting until some
// arrives. Returns false at end of stream. A reset or the deadline raises
// PeerError.
bool recv_some(int fd, std::string& buf, size_t max, Deadline deadline);

// The head of an HTTP message: its first line and its fields in order.
struct Head {
  std::string start_line;
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of the first field of that name (case-insensitive).
  std::optional<std::string> field(std::string_view name) const;
};

// Reads until the end of the head (at most `max_head` bytes); `buf` keeps
// what came after it. PeerError when the stream ends first or the head is
// too long or broken.
Head read_head(int fd, std::string& buf, size_t max_head, Deadline deadline);

// A Content-Length value: digits only, else nullopt.
std::optional<size_t> parse_length(const std::string& text);

}  // namespace plindo::rpc::detail

// Real peers for tests: an SMTP sink (/usr/bin/aiosmtpd storing every mail in
// a maildir) and an HTTP receiver (tests/peers/http_receiver.py) that records
// multipart uploads and may echo the request's headers in its replies. Both listen on loopback ports the
// system picks and are ended when the object goes away.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/waits.h"

namespace glimmet_test {

inline std::string make_temp_dir(const std::string& stem = "glimmet-test") {
  std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A few hundred bytes of YAML whose aliases of aliases expand to 10^9 values.
inline std::string alias_bomb_yaml() {
  std::string text = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    text += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) text += (i ? ", *" : "*") + prev;
    text += "]\n";
  }
  return text;
}

// The folder of the helper scripts.
inline std::string peers_dir() { return std::string(GLIMMET_SOURCE_DIR) + "/tests/peers"; }

// A port that was free a moment ago (the sink is told the number; a clash is retried).
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

inline bool port_accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A child running `argv`, its output in `log_path`, ended with SIGTERM.
class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const std::vector<std::string>& argv, const std::string& log_path) { start(argv, log_path); }
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  void start(const std::vector<std::string>& argv, const std::string& log_path) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  bool alive() {
    if (pid_ <= 0) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // One that does not go on SIGTERM is killed.
      wait_child(pid_, nullptr, 30);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

class SmtpSink {
 public:
  explicit SmtpSink(std::string dir = make_temp_dir("glimmet-smtp")) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      proc_ = std::make_unique<PeerProcess>(
          std::vector<std::string>{"/usr/bin/aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(port_),
                                   "-c", "aiosmtpd.handlers.Mailbox", dir_ + "/maildir"},
          dir_ + "/aiosmtpd.log");
      // A minute for the interpreter to start on a busy machine.
      for (int i = 0; i < 1200 && proc_->alive(); ++i) {
        if (port_accepts(port_)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      proc_->stop();
    }
    throw std::runtime_error("the SMTP sink did not start; see " + dir_ + "/aiosmtpd.log");
  }
  int port() const { return port_; }
  std::string relay() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }
  // Every stored mail, raw, in no particular order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::string nd = dir_ + "/maildir/new";
    if (!std::filesystem::exists(nd)) return out;
    for (auto& e : std::filesystem::directory_iterator(nd)) out.push_back(read_text(e.path().string()));
    return out;
  }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<PeerProcess> proc_;
};

class HttpReceiver {
 public:
  enum Replies {
    kPlain,        // a short text naming the status and the request's number
    kEchoHeaders,  // the request's headers echoed back, as some servers' error pages do
  };
  // `responses`: the status of each successive request, comma-separated; the
  // last repeats. Without `dir` the receiver works in a temporary folder of its
  // own, removed when it goes away.
  explicit HttpReceiver(const std::string& responses = "200", Replies replies = kPlain, std::string dir = "")
      : dir_(dir.empty() ? make_temp_dir("glimmet-http") : dir), own_dir_(dir.empty()) {
    std::filesystem::create_directories(dir_);
    std::string port_file = dir_ + "/port";
    std::vector<std::string> argv = {"/usr/bin/python3", peers_dir() + "/http_receiver.py",
                                     "--port-file",      port_file,
                                     "--record",         record_path(),
                                     "--responses",      responses};
    if (replies == kEchoHeaders) argv.push_back("--echo-headers");
    proc_.start(argv, dir_ + "/receiver.log");
    // A minute for the interpreter to start on a busy machine.
    for (int i = 0; i < 2400; ++i) {
      if (std::filesystem::exists(port_file)) {
        port_ = std::stoi(read_text(port_file));
        return;
      }
      if (!proc_.alive()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("the HTTP receiver did not start; see " + dir_ + "/receiver.log");
  }
  ~HttpReceiver() {
    proc_.stop();
    if (own_dir_) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;
  int port() const { return port_; }
  std::string url(const std::string& path = "/upload") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string record_path() const { return dir_ + "/requests.jsonl"; }
  // One record per request received, in order.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_text(record_path()));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string dir_;
  bool own_dir_ = false;
  int port_ = 0;
  PeerProcess proc_;
};

}  // namespace glimmet_test

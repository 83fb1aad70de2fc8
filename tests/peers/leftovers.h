// Finding what a run left behind by its session or process group: a run
// started as the leader of a session of its own keeps every process it starts
// (forks, and what they fork) in that session, whichever group they move to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace glimmet_test {

// The processes that still run (zombies waiting for their new parent aside)
// whose process group and session pass `keep`.
inline std::vector<pid_t> processes_where(const std::function<bool(long pgrp, long session)>& keep) {
  std::vector<pid_t> out;
  for (const auto& dir : std::filesystem::directory_iterator("/proc")) {
    std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(dir.path() / "stat");
    std::string text;
    std::getline(in, text);
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    if (state != 'Z' && keep(pgrp, session)) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

inline std::vector<pid_t> processes_in_session(pid_t sid) {
  return processes_where([sid](long, long session) { return session == sid; });
}

inline std::vector<pid_t> processes_in_group(pid_t pgid) {
  return processes_where([pgid](long pgrp, long) { return pgrp == pgid; });
}

// Waits at most `limit` for the last process of session `sid` to go; returns
// those left.
inline std::vector<pid_t> left_in_session(pid_t sid, std::chrono::seconds limit = std::chrono::seconds(0)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = processes_in_session(sid);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = processes_in_session(sid);
  }
  return left;
}

}  // namespace glimmet_test

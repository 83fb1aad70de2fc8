#include "host/pcall.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "host/error.h"
#include "host/process.h"
#include "host/queue.h"
#include "host/signals.h"

namespace plindo::pcall {

namespace {

constexpr double kPollSeconds = 0.05;
constexpr double kTerminateGraceSeconds = 5.0;

// Error trees hold only text, null and nested trees; that is all a report needs.
nlohmann::json to_json(const Node& n) {
  if (n.is_map()) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : n.map_items()) j[k] = to_json(v);
    return j;
  }
  if (n.is_str()) return n.as_str();
  if (n.is_bool()) return n.as_bool();
  if (n.is_int()) return n.as_int();
  if (n.is_null()) return nullptr;
  return n.str();
}

Node from_json(const nlohmann::json& j) {
  if (j.is_object()) {
    Node m = Node::map();
    for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = from_json(it.value());
    return m;
  }
  if (j.is_string()) return Node(j.get<std::string>());
  if (j.is_boolean()) return Node(j.get<bool>());
  if (j.is_number_integer()) return Node(j.get<long long>());
  return Node();
}

void pause(double seconds) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  nanosleep(&ts, nullptr);
}

// Ends every child still running and reaps them all. Runs no signal
// handler: it also runs while an error is on its way out.
void end_children(std::vector<std::unique_ptr<process::Process>>& procs) {
  for (auto& p : procs)
    if (p->is_alive()) p->terminate();
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(kTerminateGraceSeconds));
  auto any_alive = [&] {
    bool alive = false;
    for (auto& p : procs) alive = p->is_alive() || alive;
    return alive;
  };
  while (any_alive() && std::chrono::steady_clock::now() < deadline) pause(0.01);
  for (auto& p : procs)
    if (p->is_alive()) p->kill();
  while (any_alive()) pause(0.01);
}

}  // namespace

void pcall(const std::vector<Target>& targets, const IteratedArgs& iterated, std::optional<double> timeout,
           const Node& common) {
  for (const auto& [name, values] : iterated) {
    if (values.size() != targets.size())
      throw ValueError(
          fmt::format("pcall: {} values of '{}' for {} targets", values.size(), name, targets.size()));
  }
  if (!common.is_null() && !common.is_map()) throw TypeError("pcall: common arguments must be a mapping");
  if (targets.empty()) return;

  queue::SimpleQueue reports;
  std::vector<std::unique_ptr<process::Process>> procs;
  std::vector<Node> failures(targets.size());
  auto collect = [&] {
    while (!reports.empty()) {
      auto record = reports.get(0.0);
      if (!record) break;
      auto j = nlohmann::json::parse(*record, nullptr, false);
      if (j.is_discarded() || !j.contains("index") || !j["index"].is_number_unsigned()) continue;
      size_t index = j["index"].get<size_t>();
      if (index < failures.size() && failures[index].is_null()) failures[index] = from_json(j["error"]);
    }
  };

  auto started = std::chrono::steady_clock::now();
  try {
    for (size_t i = 0; i < targets.size(); ++i) {
      Node kwargs = Node::map();
      if (common.is_map())
        for (const auto& [k, v] : common.map_items()) kwargs[k] = v;
      for (const auto& [name, values] : iterated) kwargs[name] = values[i];
      const Target& target = targets[i];
      procs.push_back(std::make_unique<process::Process>(
          [&target, &reports, kwargs, i] {
            try {
              target(kwargs);
            } catch (const std::exception&) {
              nlohmann::json report = {{"index", i},
                                       {"error", to_json(exception_to_tree(std::current_exception()))}};
              try {
                reports.put(report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
              } catch (...) {
              }
              throw;
            }
          },
          fmt::format("pcall-{}", i)));
      procs.back()->start();
    }

    for (;;) {
      collect();
      size_t running = 0;
      for (auto& p : procs) running += p->is_alive() ? 1 : 0;
      if (running == 0) break;
      double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (timeout && waited > *timeout) {
        end_children(procs);
        throw TimeoutError(
            fmt::format("Parallel call did not finish within {} seconds ({} of {} targets still running)",
                        *timeout, running, procs.size()));
      }
      double step = kPollSeconds;
      if (timeout) step = std::max(0.0, std::min(step, *timeout - waited));
      signals::wait_fd(reports.fileno(), step);
    }
  } catch (...) {
    end_children(procs);
    throw;
  }
  collect();

  for (size_t i = 0; i < procs.size(); ++i) {
    int code = procs[i]->exitcode().value_or(0);
    if (code == 0) continue;
    if (failures[i].is_map()) std::rethrow_exception(exception_from_tree(failures[i]));
    throw RuntimeError(fmt::format("pcall target {} (pid {}) ended with exit code {}", i,
                                   static_cast<int>(procs[i]->pid()), code));
  }
}

}  // namespace plindo::pcall

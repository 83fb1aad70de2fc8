// The parallel call: every target runs at the same time, each in a child
// forked from the calling process, each with its own named arguments, under
// one time-out for the whole batch.
//
//   plindo::pcall::pcall(targets, {{"device", devices}}, 2700);
//
// Children log as the task log's fork settings say (for example its
// forked-log pattern), like every forked child.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/node.h"

namespace plindo::pcall {

// A target gets its named arguments as a mapping (name to value).
using Target = std::function<void(const Node& kwargs)>;
// Named arguments that differ per call: the i-th value goes to the i-th target.
using IteratedArgs = std::vector<std::pair<std::string, std::vector<Node>>>;

// Runs the targets and returns when all have finished. Raises:
// - plindo::ValueError when a list of `iterated` does not match the targets;
// - the error of the first failed target (in target order), rebuilt in the
//   parent with its type and traceback; a child that ended without reporting
//   gives plindo::RuntimeError naming the target index, pid and exit status;
// - plindo::TimeoutError when `timeout` seconds pass first: the children
//   still running are terminated (SIGTERM, then SIGKILL after a grace) and
//   reaped before it is raised.
// A signal handler's error while waiting leaves pcall too, after the children
// were ended the same way. `common` (a mapping or null) goes to every target.
//
// A child that fails by itself prints its traceback on standard error. A
// child that pcall ends (the time-out, a signal's error, any error leaving
// pcall) prints nothing, whatever its target raised once it was being ended
// (typically the error of the SIGTERM handler it inherited): pcall's own
// error says why the call ended. Its target's error goes to the child's log
// at debug level, and it ends by SIGTERM.
//
// Where the children run: in the caller's process group (kCallers), so that
// a debugger in one of them can read the terminal, or each leading a group
// of its own (kOwn), so that what a target starts ends with its child: once
// a child has ended, however it ended, what is left in its group gets
// SIGTERM and, after the grace, SIGKILL before pcall returns. A child that
// has ended is finished for the time-out and its result stands: what it left
// never turns the call into a time-out, and one that had to be killed is
// logged at warning level with its pid.
enum class Groups { kCallers, kOwn };
void pcall(const std::vector<Target>& targets, const IteratedArgs& iterated = {},
           std::optional<double> timeout = std::nullopt, const Node& common = Node(),
           Groups groups = Groups::kCallers);

}  // namespace plindo::pcall

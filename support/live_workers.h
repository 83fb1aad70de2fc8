// The live-worker registry: every bring-up worker object constructed in this
// process, in order of construction. Signal and exit handling walk it; the
// worker's construction appends to it; nothing removes entries.
#pragma once

#include <memory>
#include <vector>

namespace plindo::glimmet::utils {

// What the registry's walkers need of a bring-up worker.
class LiveWorker {
 public:
  virtual ~LiveWorker() = default;
  virtual bool shutting_down() const = 0;
  // Tears the worker's topology down, raising a pending stored error when asked.
  virtual void tear_down_topology(bool raise_stored_exception = true) = 0;
};

struct VodavuvGlobals {
  // Entries may be null; every walk skips them.
  std::vector<std::shared_ptr<LiveWorker>> vodavuv_instances;
};

// The process-wide mapping; a forked child starts with a copy of its parent's.
VodavuvGlobals& vodavuv_globals();

// Tears down the topology of every live worker of the process, in order.
// The first error raised goes on after the remaining workers were torn down.
void tear_down_all_topologies();

}  // namespace plindo::glimmet::utils

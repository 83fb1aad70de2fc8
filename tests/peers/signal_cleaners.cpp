// Cleaners that misbehave the way real plug-ins do, for the tests of how a
// run ends: they block in a plain sleep (no safe point for deferred
// signals), may ignore SIGTERM, and may leave a helper process running.
//
// Settings (all optional):
//   pid_dir      folder where "<device>.pids" gets "<worker pid> <helper pid>"
//                once the clean is under way (helper pid 0 when none)
//   block        seconds of plain sleep (default 0)
//   ignore_term  the worker ignores SIGTERM
//   grandchild   the worker starts /bin/sleep 300 and leaves it running
//   grandchild_ignores_term  that helper ignores SIGTERM from its start on
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bases/bases.h"
#include "host/topology.h"

namespace glimmet_e2e {

using plindo::Node;

class BlockingCleaner : public plindo::glimmet::bases::BaseCleaner {
 public:
  Node clean(const std::shared_ptr<plindo::topology::Device>& device) override {
    if (has_setting("ignore_term") && setting("ignore_term").truthy()) ::signal(SIGTERM, SIG_IGN);
    pid_t helper = 0;
    if (has_setting("grandchild") && setting("grandchild").truthy()) {
      bool stubborn = has_setting("grandchild_ignores_term") && setting("grandchild_ignores_term").truthy();
      // Set before the fork, so that no SIGTERM can reach the helper first.
      auto before = ::signal(SIGTERM, stubborn ? SIG_IGN : SIG_DFL);
      helper = ::fork();
      if (helper == 0) {
        ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::signal(SIGTERM, before);
    }
    if (has_setting("pid_dir")) {
      std::filesystem::path dir(setting("pid_dir").str());
      std::string tmp = (dir / (device->name() + ".tmp")).string();
      {
        std::ofstream out(tmp);
        out << ::getpid() << " " << helper << "\n";
      }
      std::filesystem::rename(tmp, dir / (device->name() + ".pids"));
    }
    double seconds = has_setting("block") ? setting("block").as_float() : 0.0;
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return Node();
  }
};

PLINDO_REGISTER_CLASS(BlockingCleaner, plindo::glimmet::bases::BaseCleaner,
                      "glimmet_e2e.signal_cleaners.BlockingCleaner");

}  // namespace glimmet_e2e

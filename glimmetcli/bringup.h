// The seam between the front end and the bring-up manager. The front end only
// creates, enters and leaves a bring-up through this interface, so tests can
// put a stand-in behind it. The glimmet program installs the bring-up manager
// VodavUv explicitly; a program that installs nothing gets it as well.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "host/error.h"
#include "host/node.h"

namespace plindo::glimmet::glimmetcli {

// The named arguments the front end gives the manager, in this order.
struct BringUpArgs {
  bool interactive = true;
  Node orchestrator{};  // dotted class path or null
  Node testbed_file{};  // path or null
  std::string vodavuv_log_level = "info";
  Node clean_config{};          // the whole clean configuration (shared, not copied)
  Node vodavuv_clean_config{};  // the orchestrator section (shared) or an empty mapping
  bool debug = false;
};

class BringUp {
 public:
  // Ends and reaps a worker server process that still runs, whatever state
  // the bring-up was left in (a failed entry, an exit that raised, none at all).
  virtual ~BringUp() = default;
  // Scope entry: starts the worker, collects help fragments, launches.
  virtual void enter() = 0;
  // Scope exit with no error information; may raise. May be called again
  // after it returned or raised: a later call only waits its settling time.
  virtual void exit() = 0;
  // Scope exit after `failure` ended the launch or the clean. An interrupt
  // from the keyboard there has asked for the tear-down already, so the
  // exit does not hold the topology up for another one.
  virtual void exit_after(std::exception_ptr failure) {
    (void)failure;
    exit();
  }
  // The actual testbed mapping, or null when the worker is gone.
  virtual Node topology_config() = 0;
  // The just-in-time clean configuration, or null when the worker is gone.
  virtual Node output_clean_config() = 0;
  // Help fragments (lists of text), or null when the worker is gone.
  virtual Node cli_usage_details() = 0;
  virtual Node cli_help_details() = 0;
  virtual void set_interactive(bool value) = 0;
};

using BringUpFactory = std::function<std::unique_ptr<BringUp>(const BringUpArgs&)>;

// Installs a factory; an empty function removes it.
void set_bringup_factory(BringUpFactory factory);
bool has_bringup_factory();
// Creates the manager through the installed factory, else the bring-up
// manager VodavUv. Errors of the manager's construction pass to the caller.
std::unique_ptr<BringUp> create_bringup(const BringUpArgs& args);

// The bring-up over VodavUv (upstager), and its installation as the factory.
std::unique_ptr<BringUp> make_upstager_bringup(const BringUpArgs& args);
void install_upstager_bringup();

}  // namespace plindo::glimmet::glimmetcli

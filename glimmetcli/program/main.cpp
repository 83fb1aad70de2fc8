// The glimmet command.
#include <csignal>
#include <iostream>

#include "glimmetcli/bringup.h"
#include "glimmetcli/glimmetcli.h"
#include "glimmetcli/secrets.h"
#include "host/error.h"
#include "host/log.h"
#include "host/process.h"
#include "host/signals.h"
#include "host/sys.h"
#include "support/exceptions.h"

int main(int argc, char** argv) {
  // A reader that goes away (`glimmet ... | head -1`) costs console lines
  // only: writes to it fail instead of killing the run and its log.
  std::signal(SIGPIPE, SIG_IGN);
  plindo::sys::set_argv(argc, argv);
  plindo::process::init_proctitle(argc, argv);
  // An interrupt from the keyboard unwinds through the waits as an error the
  // stages can report, instead of killing the process outright; a SIGINT
  // ignored by whoever started the command stays ignored.
  plindo::signals::install_keyboard_interrupt_if_default();
  plindo::glimmet::glimmetcli::install_upstager_bringup();
  int status = 1;
  try {
    status = plindo::glimmet::glimmetcli::main();
  } catch (const plindo::SystemExit& e) {
    status = e.code;
  } catch (const plindo::KeyboardInterrupt&) {
    std::cerr << "KeyboardInterrupt" << std::endl;
    status = 130;
  } catch (...) {
    // A failure while handling a failure: shown, never hidden behind status 0.
    for (const auto& line : plindo::glimmet::exceptions::format_exception(std::current_exception()))
      std::cerr << plindo::glimmet::glimmetcli::mask_secrets(line);
    status = 1;
  }
  plindo::log::flush_all();
  return status;
}

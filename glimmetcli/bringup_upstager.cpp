// The front end's bring-up over the bring-up manager VodavUv.
#include <memory>

#include "glimmetcli/bringup.h"
#include "host/error.h"
#include "host/log.h"
#include "rpc/xmlrpc.h"
#include "upstager/upstager.h"

namespace plindo::glimmet::glimmetcli {
namespace {

// Whether a failed command found the worker server going away: the connection
// was reset, or closed before any reply. The server ends on its own when the
// interrupt from the keyboard reaches it too (Control-C goes to the whole
// foreground group) and tears its topology down itself; the manager's
// tear-down command then lands in its last moments instead of being refused.
bool server_went_away(const std::exception_ptr& e) {
  std::string type = plindo::exception_type_name(e);
  std::string message = plindo::exception_message(e);
  if (type == "OSError") return message.starts_with("[Errno 104]") || message.starts_with("[Errno 32]");
  if (type == "ProtocolError")
    return message.ends_with(": the peer closed the connection before the end of the head");
  return false;
}

class UpstagerBringUp : public BringUp {
 public:
  explicit UpstagerBringUp(const BringUpArgs& a) {
    upstager::VodavUvArgs args;
    args.orchestrator = a.orchestrator;
    args.vodavuv_log_level = Node(a.vodavuv_log_level);
    args.clean_config = a.clean_config;
    args.vodavuv_clean_config = a.vodavuv_clean_config;
    args.debug = a.debug;
    args.kwargs = Node::map({{"interactive", a.interactive}, {"testbed_file", a.testbed_file}});
    manager_ = std::make_unique<upstager::VodavUv>(std::move(args));
  }
  // The manager's destructor ends and reaps its worker server process.
  ~UpstagerBringUp() override = default;

  void enter() override { manager_->enter(); }
  // The scope exit ends the worker server process on every way out; a
  // tear-down command that met the server ending by itself is that process's
  // normal end, as a refused one is.
  void exit() override {
    try {
      manager_->exit(nullptr);
    } catch (const std::exception&) {
      auto error = std::current_exception();
      if (!server_went_away(error)) throw;
      plindo::log::getLogger("plindo.glimmet.glimmetcli")
          .debug("The bringup worker server ended while the tear-down was being commanded: {}",
                 plindo::exception_message(error));
    }
  }
  Node topology_config() override { return manager_->topology_config(); }
  Node output_clean_config() override { return manager_->output_clean_config(); }
  Node cli_usage_details() override { return manager_->cli_usage_details(); }
  Node cli_help_details() override { return manager_->cli_help_details(); }
  void set_interactive(bool value) override { manager_->set_interactive(Node(value)); }

 private:
  std::unique_ptr<upstager::VodavUv> manager_;
};

}  // namespace

std::unique_ptr<BringUp> make_upstager_bringup(const BringUpArgs& args) {
  return std::make_unique<UpstagerBringUp>(args);
}

void install_upstager_bringup() { set_bringup_factory(make_upstager_bringup); }

}  // namespace plindo::glimmet::glimmetcli

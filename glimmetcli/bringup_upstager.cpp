// The front end's bring-up over the bring-up manager VodavUv.
#include <memory>

#include "glimmetcli/bringup.h"
#include "upstager/upstager.h"

namespace plindo::glimmet::glimmetcli {
namespace {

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
  // The scope exit ends the worker server process on every way out.
  void exit() override { manager_->exit(nullptr); }
  void exit_after(std::exception_ptr failure) override { manager_->exit(std::move(failure)); }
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

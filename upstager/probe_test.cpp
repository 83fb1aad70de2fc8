// The connection probe against a worker server that ends after it published
// its port: the tries stop as soon as the process has ended, and the error
// says how it ended. A real worker server process, killed for real.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/exceptions.h"
#include "upstager/test_support.h"

namespace plindo::glimmet::upstager {
namespace {

class Probe : public testing::UpstagerTest {};

// Waits until process `pid` (a child not yet reaped) has ended.
bool ended(pid_t pid) {
  return glimmet_test::eventually([pid] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
  });
}

TEST_F(Probe, AWorkerServerThatEndsAfterPublishingItsPortStopsTheTriesAtOnce) {
  // The system's own pace: 50 tries would take 25 s and warn 45 times.
  XMLRPC_CONNECT_RETRY_INTERVAL_SEC = 0.5;
  VodavUv mgr(args());
  StartTriple started = mgr._start_server();
  ASSERT_GT(started.port, 1);
  pid_t server = mgr._svr_process->pid();
  ::kill(server, SIGKILL);
  ASSERT_TRUE(ended(server)) << "the worker server did not die";

  log::warnings::CatchWarnings warnings;
  auto e = raised([&] { mgr._connect(); });
  ASSERT_EQ(plindo::exception_type_name(e), "NoConnectionError") << plindo::exception_message(e);
  std::string how;
  try {
    std::rethrow_exception(e);
  } catch (const exceptions::NoConnectionError& err) {
    EXPECT_EQ(err.port(), started.port);
    EXPECT_EQ(err.pid(), server);
    how = plindo::exception_message(err.cause());
  }
  EXPECT_NE(how.find("died by SIGKILL after it published its port."), std::string::npos) << how;
  // One try, not fifty: no try past the fifth was warned about.
  EXPECT_TRUE(warnings.messages().empty()) << warnings.messages().size() << " warnings";
  // The error log names how it ended; leaving the scope tells nothing more.
  size_t told = 0;
  for (const auto& m : records->messages(plindo::log::ERROR)) told += m.find(how) != std::string::npos;
  EXPECT_EQ(told, 1u);
  EXPECT_FALSE(mgr.exit());
  EXPECT_FALSE(mgr._svr_process->is_alive());
}

}  // namespace
}  // namespace plindo::glimmet::upstager

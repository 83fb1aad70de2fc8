// Where the actual testbed file lands when a launch writes it: through a
// link, onto a FIFO, over a file of a chosen mode, and what a run killed
// during the pause before the write leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "bases/bases.h"
#include "bases/test_support.h"
#include "host/yaml.h"
#include "tests/peers/waits.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace plindo::glimmet::bases {
namespace {

namespace fs = std::filesystem;
using testing::BasesTest;
using testing::SignalHandlersGuard;

// An orchestrator whose launch reports the testbed the test gives it and
// leaves a mark that the launch hook ran.
class FileWorker : public VodavUvWorkerBase {
 public:
  asio::awaitable<void> _launch_topology() override {
    testbed_config = Node::map({{"testbed", Node::map({{"name", "actual"}})},
                                {"devices", Node::map({{"sim-R1", Node::map({{"port", 22}})}})}});
    if (!launched_mark.empty()) std::ofstream(launched_mark) << "launched\n";
    co_return;
  }
  asio::awaitable<void> _tear_down_topology() override { co_return; }
  std::string launched_mark;
};

PLINDO_REGISTER_CLASS(FileWorker, VodavUvWorkerBase, "glimmet_tests.workers.FileWorker");

// What a FIFO's writer sent, read until it closes; gives up after 20 s, so
// a writer that never comes cannot hang the test.
std::string read_fifo(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fd >= 0 && std::chrono::steady_clock::now() < deadline) {
    // A FIFO that never had a writer shows no hang-up, only no data.
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0) break;
  }
  if (fd >= 0) ::close(fd);
  return got;
}

class ActualFile : public BasesTest {
 protected:
  std::shared_ptr<FileWorker> make(const std::string& path) {
    return VodavUvWorkerBase::create<FileWorker>({.tb_yaml_output_file_name = path});
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  SignalHandlersGuard handlers;
};

TEST_F(ActualFile, LandsWhereThePathPointsAndKeepsWhatStandsThere) {
  write_file("target.yaml", "old: content\n");
  ::chmod((dir + "/target.yaml").c_str(), 0600);
  fs::create_symlink("target.yaml", dir + "/link.yaml");
  auto w = make(dir + "/link.yaml");
  w->launch_topology();
  EXPECT_TRUE(fs::is_symlink(dir + "/link.yaml"));
  EXPECT_EQ(fs::status(dir + "/target.yaml").permissions(), static_cast<fs::perms>(0600));
  EXPECT_EQ(plindo::utils::yaml::Loader().load(dir + "/target.yaml"), w->testbed_config);
  EXPECT_EQ(names(), (std::set<std::string>{"link.yaml", "target.yaml"}));
  w->tear_down_topology();

  // A FIFO is written through: its reader gets the file.
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = read_fifo(dir + "/pipe"); });
  auto w2 = make(dir + "/pipe");
  w2->launch_topology();
  reader.join();
  EXPECT_TRUE(fs::is_fifo(dir + "/pipe"));
  EXPECT_EQ(plindo::utils::yaml::Loader().loads(got), w2->testbed_config);
  w2->tear_down_topology();
}

// A run killed during the pause before the write leaves the old file as it
// was and no temporary file.
TEST_F(ActualFile, AKillDuringThePauseLeavesNoTemporaryFile) {
  write_file("testbed.actual.yaml", "old: content\n");
  std::string mark = dir + "/launched";
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      auto w = make(dir + "/testbed.actual.yaml");
      w->launched_mark = mark;
      w->launch_topology();
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  // The hook has run and the child sleeps: it is in the one-second pause,
  // whatever the load (the kill comes well before the pause ends).
  auto sleeping = [pid] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
  };
  EXPECT_TRUE(glimmet_test::eventually([&] { return fs::exists(mark) && sleeping(); }))
      << "the launch never reached its pause";
  ::kill(pid, SIGKILL);
  int st = 0;
  ASSERT_TRUE(glimmet_test::wait_child(pid, &st));
  ASSERT_TRUE(WIFSIGNALED(st)) << "the launch ended before the kill";
  EXPECT_EQ(names(), (std::set<std::string>{"launched", "testbed.actual.yaml"}));
  EXPECT_EQ(plindo::utils::yaml::Loader().load(dir + "/testbed.actual.yaml"),
            Node::map({{"old", "content"}}));
}

}  // namespace
}  // namespace plindo::glimmet::bases

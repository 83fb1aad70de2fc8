// What a remote attribute read costs: one call through the XML-RPC channel to
// a server in a forked child that answers an attribute-sized tree (a mapping
// of about twenty entries), next to the same dispatch function called in
// process. With --idle N, N connections that never send a byte stay open to
// the server throughout. Usage: rpc_bench [--calls N] [--idle N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/process.h"
#include "host/signals.h"
#include "rpc/xmlrpc.h"

using plindo::Node;
namespace rpc = plindo::rpc;

namespace {

// Roughly a worker's testbed_config or output_clean_config.
Node attribute_tree() {
  // Four device entries of four fields each sit under "devices"; the top level holds nineteen
  // entries.
  Node devices = Node::map();
  for (int i = 0; i < 4; ++i) {
    devices["dev" + std::to_string(i)] = Node::map(
        {{"type", "router"}, {"os", "xr"}, {"alias", "uut" + std::to_string(i)}, {"logical", false}});
  }
  // The tree carries strings, integers, a float, booleans, nulls, lists and nested maps, so the
  // reply puts each of these through the channel's encoding.
  return Node::map({
      {"testbed", Node::map({{"name", "dynamic_topology"}, {"alias", "tb"}})},
      {"devices", devices},
      {"topology_name", "three-node"},
      {"interactive", true},
      {"timeout", 45.5},
      {"retries", 3},
      {"help", Node()},
      {"logical_devices", Node::string_list({"uut0", "uut1", "uut2"})},
      {"images", Node::string_list({"/images/a.bin", "/images/b.bin"})},
      {"vlan_base", 1000},
      {"mgmt_subnet", "10.0.0.0/24"},
      {"user", "tester"},
      {"domain", "lab"},
      {"clean", Node::map({{"post_launch", true}, {"order", Node::string_list({"load", "apply"})}})},
      {"port_range", Node::list({20000, 30000})},
      {"debug", false},
      {"log_level", "INFO"},
      {"runinfo_dir", Node()},
      {"taskid", "Task-1"},
  });
}

// Takes the vector by value, so sorting leaves the caller's order alone; with an even count it
// picks the upper middle, e.g. four samples give index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 2000;
  int idle = 0;
  // An option at the end with no value is ignored, and values are clamped: --calls 0 becomes 1 and
  // --idle -3 becomes 0.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--idle") == 0) idle = std::max(0, std::atoi(argv[++i]));
  }

  const Node tree = attribute_tree();
  // Any method other than testbed_config gets a null node.
  rpc::Dispatch dispatch = [&tree](const std::string& m, const std::vector<Node>&) -> Node {
    return m == "testbed_config" ? tree : Node();
  };

  // The server is built before the fork, so the child inherits its listening socket and the parent
  // already knows its port and secret.
  std::string secret = rpc::make_secret();
  rpc::Server server(secret);
  server.register_instance(dispatch);
  // The child waits up to half a second at a time for the server's descriptor to be ready and
  // handles one request each time; it ends only through terminate().
  plindo::process::Process child([&] {
    for (;;)
      if (plindo::signals::wait_fd(server.ready_fd(), 0.5)) server.handle_request();
  });
  child.start();

  std::vector<int> idle_fds;
  // Idle connections go to loopback and never send a byte; if any socket or connect fails, the run
  // ends with status 1 before anything is timed.
  for (int i = 0; i < idle; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("idle connection");
      return 1;
    }
    idle_fds.push_back(fd);
  }

  using clock = std::chrono::steady_clock;
  rpc::ServerProxy proxy("127.0.0.1", server.port(), secret);
  for (int i = 0; i < 50; ++i) proxy.call("testbed_config");  // warm-up
  std::vector<double> remote, local;
  remote.reserve(calls);
  local.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    auto t0 = clock::now();
    Node got = proxy.call("testbed_config");
    remote.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
    // A reply that differs from the tree stops the run, so a wrong answer is never timed as a
    // valid read.
    if (got != tree) {
      std::fprintf(stderr, "the reply differs from the tree\n");
      return 1;
    }
  }
  // The volatile sink keeps each in-process result in use, so the local loop cannot be optimised
  // away.
  volatile size_t sink = 0;
  for (int i = 0; i < calls; ++i) {
    auto t0 = clock::now();
    Node got = dispatch("testbed_config", {});
    sink = sink + got.size();
    local.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
  }
  child.terminate();
  child.join();
  for (int fd : idle_fds) ::close(fd);

  double r = median(remote), l = median(local);
  // Sorting after the median gives the percentiles by index: with 2000 calls, p10 is index 200 and
  // p90 index 1800.
  std::sort(remote.begin(), remote.end());
  std::printf("calls per side:        %d (idle connections open: %d)\n", calls, idle);
  std::printf("remote read, median:   %.1f us (p10 %.1f, p90 %.1f, max %.1f)\n", r, remote[calls / 10],
              remote[calls * 9 / 10], remote.back());
  std::printf("local call, median:    %.3f us\n", l);
  // A zero local median prints a ratio of 0 rather than dividing by zero.
  std::printf("remote / local:        %.0fx\n", l > 0 ? r / l : 0.0);
  std::printf("target (< 1000 us):    %s\n", r < 1000 ? "met" : "missed");
  return 0;
}

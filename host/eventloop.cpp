#include "host/eventloop.h"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>

#include "host/error.h"
#include "host/signals.h"

namespace plindo::eventloop {

namespace {

std::unique_ptr<asio::io_context>& current() {
  static std::unique_ptr<asio::io_context> loop;
  return loop;
}

// A forked child must not share its parent's reactor.
void fork_prepare() {
  try {
    if (current()) current()->notify_fork(asio::execution_context::fork_prepare);
  } catch (...) {
  }
}
void fork_parent() {
  try {
    if (current()) current()->notify_fork(asio::execution_context::fork_parent);
  } catch (...) {
  }
}
void fork_child() {
  try {
    if (current()) current()->notify_fork(asio::execution_context::fork_child);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "event loop unusable after fork: %s\n", e.what());
  }
}

[[maybe_unused]] const int g_atfork_registered = [] {
  pthread_atfork(&fork_prepare, &fork_parent, &fork_child);
  return 0;
}();

// Watches the signal self-pipe while a coroutine runs, so that handlers run
// on the loop and their errors leave the run.
struct SignalWatch : std::enable_shared_from_this<SignalWatch> {
  asio::posix::stream_descriptor descriptor;
  bool active = true;

  SignalWatch(asio::io_context& ctx, int fd) : descriptor(ctx, fd) {}

  void arm() {
    auto self = shared_from_this();
    descriptor.async_wait(asio::posix::descriptor_base::wait_read, [self](const std::error_code& ec) {
      if (ec || !self->active) return;
      self->arm();
      signals::on_wakeup();
    });
  }

  void stop() {
    active = false;
    // The descriptor belongs to the signal module: hand it back unclosed.
    std::error_code ignored;
    descriptor.cancel(ignored);
    descriptor.release();
  }
};

struct RunState {
  bool done = false;
  std::exception_ptr error;
};

// Whether run_until_complete is running the current loop. Destroying a loop
// from inside one of its own handlers (a hook that asks for its topology's
// tear-down) would pull the context out from under the run.
bool running = false;

void refuse_while_running() {
  if (running) throw RuntimeError("Cannot close a running event loop");
}

}  // namespace

asio::io_context& get_event_loop() {
  auto& loop = current();
  if (!loop) loop = std::make_unique<asio::io_context>();
  return *loop;
}

bool has_event_loop() { return static_cast<bool>(current()); }

std::unique_ptr<asio::io_context> new_event_loop() { return std::make_unique<asio::io_context>(); }

bool is_running() { return running; }

void set_event_loop(std::unique_ptr<asio::io_context> loop) {
  refuse_while_running();
  current() = std::move(loop);
}

void close() {
  refuse_while_running();
  current().reset();
}

void run_until_complete(asio::awaitable<void> work) {
  if (running) throw RuntimeError("This event loop is already running");
  signals::check_signals();
  asio::io_context& ctx = get_event_loop();
  running = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{running};
  auto state = std::make_shared<RunState>();
  asio::co_spawn(ctx, std::move(work), [state](std::exception_ptr e) {
    state->done = true;
    state->error = e;
  });
  auto watch = std::make_shared<SignalWatch>(ctx, signals::wakeup_fd());
  watch->arm();
  try {
    while (!state->done) {
      if (ctx.stopped()) ctx.restart();
      ctx.run_one();
    }
  } catch (...) {
    watch->stop();
    throw;
  }
  watch->stop();
  if (state->error) std::rethrow_exception(state->error);
}

asio::awaitable<void> async_sleep(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds < 0 ? 0 : seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace plindo::eventloop

#include "host/eventloop.h"

#include <pthread.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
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

// One run of run_until_complete: the coroutine's outcome, the signal that
// cancels it, and whether the run is over. Work dispatched through the run's
// executor once it is over is dropped, not run: a task the coroutine left
// behind (one it spawned and did not wait for) never takes another step, so
// nothing of an ended launch runs while the tear-down that follows it does.
struct RunScope {
  bool done = false;
  std::exception_ptr error;
  asio::cancellation_signal cancel;
  std::atomic<bool> over{false};
};

// The loop's executor, as seen by the coroutine of one run and by everything
// started on its executor (`co_await asio::this_coro::executor`). Properties
// pass to the loop's own executor; execution is dropped once the run is over.
template <class Inner>
class RunExecutor {
 public:
  RunExecutor(Inner inner, std::shared_ptr<RunScope> scope) noexcept
      : inner_(std::move(inner)), scope_(std::move(scope)) {}

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> RunExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), scope_};
  }

  template <class Function>
  void execute(Function&& f) const {
    if (scope_->over.load(std::memory_order_acquire)) {
      // Destroying the work unwinds a suspended coroutine's frames, so its
      // destructors run; its body does not go on.
      [[maybe_unused]] std::decay_t<Function> dropped(std::forward<Function>(f));
      return;
    }
    asio::execution::execute(inner_, std::forward<Function>(f));
  }

  friend bool operator==(const RunExecutor& a, const RunExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.scope_ == b.scope_;
  }
  friend bool operator!=(const RunExecutor& a, const RunExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class RunExecutor;
  Inner inner_;
  std::shared_ptr<RunScope> scope_;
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
  auto scope = std::make_shared<RunScope>();
  auto watch = std::make_shared<SignalWatch>(ctx, signals::wakeup_fd());
  running = true;
  // Whatever way the run ends: the signal pipe goes back unclosed, what the
  // run left on the loop stays where it is, and the loop may run again.
  struct End {
    SignalWatch& watch;
    RunScope& scope;
    ~End() {
      watch.stop();
      scope.over.store(true, std::memory_order_release);
      running = false;
    }
  } end{*watch, *scope};
  asio::co_spawn(RunExecutor<asio::io_context::executor_type>(ctx.get_executor(), scope), std::move(work),
                 asio::bind_cancellation_slot(scope->cancel.slot(), [scope](std::exception_ptr e) {
                   scope->done = true;
                   scope->error = e;
                 }));
  watch->arm();

  // An error raised on the loop (a signal handler's) interrupts the
  // coroutine where it waits: it is cancelled, so its own error handling and
  // destructors run, and the loop goes on until it has ended. Only then does
  // the interrupt leave here. A second one gives up on a coroutine that
  // keeps going: it is abandoned where it stands, and never resumed.
  std::exception_ptr interrupt;
  while (!scope->done) {
    try {
      if (ctx.stopped()) ctx.restart();
      ctx.run_one();
    } catch (...) {
      if (interrupt) break;
      interrupt = std::current_exception();
      scope->cancel.emit(asio::cancellation_type::all);
    }
  }
  if (interrupt) std::rethrow_exception(interrupt);
  if (scope->error) std::rethrow_exception(scope->error);
}

asio::awaitable<void> async_sleep(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds < 0 ? 0 : seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace plindo::eventloop

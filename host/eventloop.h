// The process's current event loop: an asio::io_context made on demand,
// run until one coroutine completes, closed (destroyed) and replaced by a
// new one on the next use. While a coroutine runs, the loop watches the
// signal self-pipe, so a pending signal's handler runs on the loop and an
// error it raises (a SignalError) ends the coroutine and then comes out of
// run_until_complete.
#pragma once

// clang-format off
#include "host/asio_config.h"  // before any asio header
// clang-format on
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <memory>

namespace plindo::eventloop {

// The current loop; a new one is made when there is none (or it was closed).
asio::io_context& get_event_loop();
// Whether a current loop exists.
bool has_event_loop();
// A fresh loop that is not the current one.
std::unique_ptr<asio::io_context> new_event_loop();
// Whether run_until_complete is running the current loop right now (the
// caller is code the loop runs).
bool is_running();
// Makes `loop` the current one (null: none), destroying the previous one.
// Raises plindo::RuntimeError while the current loop runs.
void set_event_loop(std::unique_ptr<asio::io_context> loop);
// Destroys the current loop; coroutines still suspended on it are dropped.
// Raises plindo::RuntimeError ("Cannot close a running event loop") while it
// runs: the loop is left as it was.
void close();

// Runs the coroutine on the current loop until it completes and rethrows its
// error.
//
// An error raised on the loop while it runs (a signal handler's SignalError,
// KeyboardInterrupt) interrupts the coroutine where it waits: the run cancels
// it (asio's terminal cancellation), so the operation it awaits, or its next
// co_await of a coroutine, fails with asio::error::operation_aborted
// (std::system_error) and its own error handling and destructors run. The loop
// goes on until the coroutine has ended, whatever way; then the interrupt
// leaves here (the coroutine's own outcome is dropped). A second such error
// meanwhile gives up on a coroutine that keeps going: it is left where it
// waits and never resumed, and the first interrupt leaves here at once.
//
// Work started on the run's executor (`co_await asio::this_coro::executor`)
// belongs to the run: tasks the coroutine spawned there and did not wait for
// take no further step once the run has ended, however it ended (their frames
// are destroyed instead, when what they wait for completes or the loop is
// closed). Work started on the io_context's own executor is not the run's.
// Raises plindo::RuntimeError when called while a loop already runs.
void run_until_complete(asio::awaitable<void> work);

// Waits on the loop for `seconds` (a convenience for coroutines).
asio::awaitable<void> async_sleep(double seconds);

}  // namespace plindo::eventloop

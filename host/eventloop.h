// The process's current event loop: an asio::io_context made on demand,
// run until one coroutine completes, closed (destroyed) and replaced by a
// new one on the next use. While a coroutine runs, the loop watches the
// signal self-pipe, so a pending signal's handler runs on the loop and an
// error it raises (a SignalError) comes out of run_until_complete.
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
// error. A signal handler's error ends the run early and leaves here instead
// (the coroutine stays suspended on the loop, as it was interrupted).
// Raises plindo::RuntimeError when called while a loop already runs.
void run_until_complete(asio::awaitable<void> work);

// Waits on the loop for `seconds` (a convenience for coroutines).
asio::awaitable<void> async_sleep(double seconds);

}  // namespace plindo::eventloop

#pragma once
// Runs one coroutine to completion on an io_context, for tests.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qor_common::testing {

namespace detail {
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

/// Runs `task` on an io_context that other threads run, and waits for its result.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
}

/// Asks `ready` every 5 ms until it holds or `bound` has passed; its last answer.
template <class F>
bool eventually(F ready, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ready();
}

/// Runs the loop only until `task` is done (other work on the loop may stay pending).
template <class T>
T run_coro(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, detail::store_result(std::move(task), &out), [&](std::exception_ptr e) {
    if (e) failure = e;
  });
  io.restart();
  while (!out && !failure && io.run_one() > 0) {}
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("coroutine did not finish");
  return std::move(*out);
}

/// Runs the loop until it has no work left and returns the result of `task`.
template <class T>
T run_until_idle(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, detail::store_result(std::move(task), &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run();
  return std::move(*out);
}

/// Runs one test coroutine to its end; fails the test when it has not ended within the bound.
inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                std::chrono::seconds bound = std::chrono::seconds(20)) {
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.run_for(bound);
  EXPECT_TRUE(done);
}

}  // namespace qor_common::testing

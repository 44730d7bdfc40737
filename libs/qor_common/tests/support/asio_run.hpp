/*
 * Turns an awaitable into a plain blocking call: the context is stepped until the coroutine's
 * value or exception is stored, then the value is returned or the exception rethrown.
 */
#pragma once
// Runs one coroutine to completion on a fresh io_context, for tests.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <stdexcept>
#include <optional>
#include <utility>

namespace qor_test {

template <class T>
T run_coro(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) failure = e;
    else out.emplace(std::move(value));
  });
  // Clears the stopped state left by an earlier run, without which run_one would return 0 at once.
  io.restart();
  // Stops as soon as an outcome is stored, even if other work is pending. A return of 0 means the
  // context stopped or ran dry, which the error below reports.
  while (!out && !failure && io.run_one() > 0) {
  }
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("coroutine did not finish");
  return std::move(*out);
}

}  // namespace qor_test

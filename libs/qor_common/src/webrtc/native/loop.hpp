#pragma once
// The one strand of the native stack on the WebRTC I/O runtime, the process's GLib main context
// that libnice runs in (iterated on that strand, its descriptors watched by the runtime), and the
// SCTP library initialised without threads with its timers driven from the same strand. Nothing
// here starts a thread. Module qor_common::webrtc::native.
#include <glib.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace qor_common::webrtc::native {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

/// Process-wide state of the stack, built once on first use; none when the runtime is unavailable.
class Loop {
 public:
  static Loop* get();

  Strand& strand() { return strand_; }
  boost::asio::io_context& io() { return io_; }
  GMainContext* context() const { return context_; }

  /// Iterates the GLib context soon (after a call into libnice from the strand).
  void pump_soon();

  /// Initialises the SCTP library once per process (any thread).
  void sctp_init();
  /// Counts a live SCTP socket: the SCTP timers run while one exists, and a while after.
  void sctp_socket_opened();
  void sctp_socket_closed();

 private:
  explicit Loop(boost::asio::io_context& io);
  struct Impl;
  boost::asio::io_context& io_;
  Strand strand_;
  GMainContext* context_ = nullptr;
  Impl* impl_;  // never destroyed, as the runtime
};

/// Runs fn on the stack's strand and completes, with its result, on the awaiting coroutine's
/// executor.
template <class T, class F>
boost::asio::awaitable<T> on_strand(F fn) {
  namespace asio = boost::asio;
  auto init = [fn = std::move(fn)](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    asio::post(Loop::get()->strand(), [fn = std::move(fn), handler = std::move(handler), ex]() mutable {
      std::optional<T> result;
      result.emplace(fn());
      asio::post(ex, asio::append(std::move(handler), std::move(result)));
    });
  };
  std::optional<T> r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
      std::move(init), asio::use_awaitable);
  co_return std::move(*r);
}

}  // namespace qor_common::webrtc::native

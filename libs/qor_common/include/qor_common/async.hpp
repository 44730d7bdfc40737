#pragma once
// Coroutine synchronisation shared by the transports. Module qor_common::async.
//
// Every wait here is an Asio operation: it suspends the awaiting coroutine (never a thread), is woken
// from any thread, and completes on the waiter's own executor. Every wait honours per-operation
// cancellation: a cancelled wait completes with kCancelled and has taken nothing (no permit, no
// lock, no message, no value). What a wait is handed is handed over under the primitive's own lock,
// so a wake-up and a cancellation of the same wait exclude each other.
//
//   Mutex       an asynchronous lock; the guard unlocks when it goes.
//   Semaphore   counting permits that can be closed; the permit releases when it goes.
//   Watch       the latest value and its version, seen by any number of receivers.
//   Queue       an unbounded queue of messages; a read takes a message only as it completes.
//   OneShot     one value handed from a task to one awaiting receiver; a value nobody will take is
//               destroyed where it is, so a type whose destructor runs code (a hand-off with a drop
//               action) runs it whether or not the receiver is still there.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "qor_common/result.hpp"

namespace qor_common::async {

/// Text of a wait on a closed semaphore.
inline constexpr std::string_view kSemaphoreClosed = "semaphore closed";
/// Text of a wait whose other side is gone (a watch without sender, a one-shot without value).
inline constexpr std::string_view kChannelClosed = "channel closed";
/// Text of a wait that was cancelled.
inline constexpr std::string_view kCancelled = "operation cancelled";
/// The error of a cancelled wait.
inline Error cancelled() { return Error::cancelled(std::string(kCancelled)); }

namespace detail {

using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

struct Waiter {
  std::uint64_t id = 0;
  boost::asio::any_io_executor executor;
  Handler handler;
};

/// Completes a waiter on its own executor.
inline void wake(Waiter w, boost::system::error_code ec) {
  auto ex = w.executor;
  boost::asio::post(ex, boost::asio::append(std::move(w.handler), ec));
}

/// The suspended waiters of one primitive, in arrival order; used under the primitive's mutex.
class WaitList {
 public:
  std::uint64_t push(Waiter w) {
    w.id = ++next_id_;
    list_.push_back(std::move(w));
    return next_id_;
  }
  std::optional<Waiter> pop_front() {
    if (list_.empty()) return std::nullopt;
    Waiter w = std::move(list_.front());
    list_.pop_front();
    return w;
  }
  std::optional<Waiter> remove(std::uint64_t id) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (it->id != id) continue;
      Waiter w = std::move(*it);
      list_.erase(it);
      return w;
    }
    return std::nullopt;
  }
  std::vector<Waiter> take_all() {
    std::vector<Waiter> all;
    for (auto& w : list_) all.push_back(std::move(w));
    list_.clear();
    return all;
  }
  bool empty() const { return list_.empty(); }

 private:
  std::list<Waiter> list_;
  std::uint64_t next_id_ = 0;
};

/// The part every primitive's shared state has.
struct StateBase {
  std::mutex mutex;
  WaitList waiters;
};

/// Suspends until the state wakes this waiter, or completes at once when ready() (called under the
/// state's mutex) gives a result. ready() performs the hand-over itself when it succeeds; a waker
/// performs it on the waiter's behalf before it wakes it. A cancelled waiter leaves the list under
/// the mutex and completes with operation_aborted.
template <class State, class Ready>
boost::asio::awaitable<std::tuple<boost::system::error_code>> park(std::shared_ptr<State> state, Ready ready) {
  namespace asio = boost::asio;
  auto init = [state, ready](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(state->mutex);
    if (std::optional<boost::system::error_code> now = ready()) {
      lock.unlock();
      asio::post(ex, asio::append(std::move(handler), *now));
      return;
    }
    const std::uint64_t id = state->waiters.push(Waiter{0, ex, Handler(std::move(handler))});
    if (slot.is_connected()) {
      std::weak_ptr<State> weak = state;
      slot.assign([weak, id](asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        std::unique_lock l(s->mutex);
        std::optional<Waiter> w = s->waiters.remove(id);
        l.unlock();
        if (w) wake(std::move(*w), asio::error::operation_aborted);
      });
    }
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(init), token);
}

}  // namespace detail

/// Asynchronous mutual exclusion, first come first served.
class Mutex {
  struct State : detail::StateBase {
    bool locked = false;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    bool owns_lock() const { return s_ != nullptr; }
    /// Passes the lock to the first waiter, or frees it. Idempotent.
    void unlock();

   private:
    std::shared_ptr<State> s_;
  };

  Mutex() : s_(std::make_shared<State>()) {}
  /// Locks; a cancelled wait fails with kCancelled and holds nothing.
  boost::asio::awaitable<Result<Guard>> lock();
  /// Locks when free, without waiting.
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<State> s_;
};

/// Counting semaphore that can be closed: waiters and later acquirers then fail with kSemaphoreClosed.
class Semaphore {
  struct State : detail::StateBase {
    std::size_t permits = 0;
    bool closed = false;
  };

 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Permit(Permit&& o) noexcept : s_(std::move(o.s_)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Permit() { release(); }
    bool valid() const { return s_ != nullptr; }
    /// Gives the permit back (to the first waiter, if any). Idempotent.
    void release();

   private:
    std::shared_ptr<State> s_;
  };

  explicit Semaphore(std::size_t permits = 1) : s_(std::make_shared<State>()) { s_->permits = permits; }
  /// One permit; kSemaphoreClosed once closed, kCancelled when cancelled.
  boost::asio::awaitable<Result<Permit>> acquire();
  void close();
  std::size_t available() const;

 private:
  std::shared_ptr<State> s_;
};

/// The latest value with a version number. Receivers are copied freely; a copy starts from the
/// version its source had seen.
template <class T>
class Watch {
  struct State : detail::StateBase {
    explicit State(T v) : value(std::move(v)) {}
    T value;
    std::uint64_t version = 0;
    std::size_t receivers = 0;
    bool sender_alive = true;
  };

 public:
  class Receiver {
   public:
    Receiver(std::shared_ptr<State> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {
      std::lock_guard lock(s_->mutex);
      ++s_->receivers;
    }
    Receiver(const Receiver& o) : Receiver(o.s_, o.seen_) {}
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
    Receiver& operator=(Receiver o) noexcept {
      std::swap(s_, o.s_);
      std::swap(seen_, o.seen_);
      return *this;
    }
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      --s_->receivers;
    }
    /// The latest value, marked seen.
    T borrow_and_update() {
      std::lock_guard lock(s_->mutex);
      seen_ = s_->version;
      return s_->value;
    }
    T borrow() const {
      std::lock_guard lock(s_->mutex);
      return s_->value;
    }
    std::uint64_t version() const {
      std::lock_guard lock(s_->mutex);
      return s_->version;
    }
    /// Waits until a version newer than the one last seen exists. kChannelClosed when the sender is
    /// gone and nothing newer exists; kCancelled when cancelled.
    boost::asio::awaitable<Status> changed() {
      auto state = s_;
      const std::uint64_t seen = seen_;
      auto ready = [state, seen]() -> std::optional<boost::system::error_code> {
        if (state->version != seen || !state->sender_alive) return boost::system::error_code();
        return std::nullopt;
      };
      auto wait = detail::park(state, ready);
      auto [ec] = co_await std::move(wait);
      if (ec) co_return Status(cancelled());
      std::lock_guard lock(state->mutex);
      if (state->version != seen_) {
        seen_ = state->version;
        co_return Status();
      }
      co_return Status(fail(std::string(kChannelClosed)));
    }

   private:
    std::shared_ptr<State> s_;
    std::uint64_t seen_;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    ~Sender() {
      if (!s_) return;
      std::vector<detail::Waiter> woken;
      {
        std::lock_guard lock(s_->mutex);
        s_->sender_alive = false;
        woken = s_->waiters.take_all();
      }
      for (auto& w : woken) detail::wake(std::move(w), {});
    }
    /// Stores the value and wakes every waiter when at least one receiver exists; otherwise drops
    /// the value and returns false.
    bool send(T value) {
      std::vector<detail::Waiter> woken;
      {
        std::lock_guard lock(s_->mutex);
        if (s_->receivers == 0) return false;
        s_->value = std::move(value);
        ++s_->version;
        woken = s_->waiters.take_all();
      }
      for (auto& w : woken) detail::wake(std::move(w), {});
      return true;
    }
    std::size_t receiver_count() const {
      std::lock_guard lock(s_->mutex);
      return s_->receivers;
    }

   private:
    std::shared_ptr<State> s_;
  };

  /// A watch holding initial, which its first receiver has seen.
  static std::pair<Sender, Receiver> make(T initial) {
    auto s = std::make_shared<State>(std::move(initial));
    Receiver r(s, 0);
    return {Sender(s), std::move(r)};
  }
};

/// Unbounded multi-producer queue. Readers are served in order; a read removes a message only as it
/// completes, so a cancelled read leaves every message queued.
template <class T>
class Queue {
  struct State : detail::StateBase {
    std::deque<T> items;
    bool closed = false;
  };

 public:
  Queue() : s_(std::make_shared<State>()) {}
  /// Queues the message; false (message dropped) once the queue is closed.
  bool push(T item) {
    std::optional<detail::Waiter> w;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->closed) return false;
      s_->items.push_back(std::move(item));
      w = s_->waiters.pop_front();
    }
    if (w) detail::wake(std::move(*w), {});
    return true;
  }
  /// Ends the queue: readers get what is queued, then the end.
  void close() {
    std::vector<detail::Waiter> woken;
    {
      std::lock_guard lock(s_->mutex);
      s_->closed = true;
      woken = s_->waiters.take_all();
    }
    for (auto& w : woken) detail::wake(std::move(w), {});
  }
  bool closed() const {
    std::lock_guard lock(s_->mutex);
    return s_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(s_->mutex);
    return s_->items.size();
  }
  /// The next message without waiting (none when empty).
  std::optional<T> try_pop() {
    std::lock_guard lock(s_->mutex);
    return pop_locked(*s_);
  }
  /// The next message; none once the queue is closed and empty; kCancelled when cancelled, and
  /// then nothing was taken.
  boost::asio::awaitable<Result<std::optional<T>>> pop() {
    using R = Result<std::optional<T>>;
    auto state = s_;
    for (;;) {
      // A read cancelled before it started (a bounded read whose deadline passed first) takes
      // nothing even when a message is there.
      auto started = co_await boost::asio::this_coro::cancellation_state;
      if (started.cancelled() != boost::asio::cancellation_type::none) co_return R(cancelled());
      {
        std::lock_guard lock(state->mutex);
        if (!state->items.empty() || state->closed) co_return R(pop_locked(*state));
      }
      auto ready = [state]() -> std::optional<boost::system::error_code> {
        if (!state->items.empty() || state->closed) return boost::system::error_code();
        return std::nullopt;
      };
      auto wait = detail::park(state, ready);
      auto [ec] = co_await std::move(wait);
      // A reader cancelled after its wake-up was already on its way takes nothing either.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (ec || cs.cancelled() != boost::asio::cancellation_type::none) {
        // A wake-up meant for this reader goes on to the next one.
        std::optional<detail::Waiter> next;
        {
          std::lock_guard lock(state->mutex);
          if (!state->items.empty()) next = state->waiters.pop_front();
        }
        if (next) detail::wake(std::move(*next), {});
        co_return R(cancelled());
      }
    }
  }

 private:
  static std::optional<T> pop_locked(State& s) {
    if (s.items.empty()) return std::nullopt;
    T item = std::move(s.items.front());
    s.items.pop_front();
    return item;
  }
  std::shared_ptr<State> s_;
};

/// One value from a sender to one receiver.
template <class T>
class OneShot {
  struct State : detail::StateBase {
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    ~Sender() {
      if (!s_) return;
      std::vector<detail::Waiter> woken;
      {
        std::lock_guard lock(s_->mutex);
        s_->sender_gone = true;
        woken = s_->waiters.take_all();
      }
      for (auto& w : woken) detail::wake(std::move(w), {});
    }
    /// Hands the value over; gives it back when the receiver is gone (the caller then drops it).
    std::optional<T> send(T value) {
      std::vector<detail::Waiter> woken;
      {
        std::lock_guard lock(s_->mutex);
        if (s_->receiver_gone || s_->value) return std::optional<T>(std::move(value));
        s_->value.emplace(std::move(value));
        woken = s_->waiters.take_all();
      }
      for (auto& w : woken) detail::wake(std::move(w), {});
      return std::nullopt;
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    /// A value sent but never received is destroyed here, outside the lock.
    ~Receiver() {
      if (!s_) return;
      std::optional<T> left;
      {
        std::lock_guard lock(s_->mutex);
        s_->receiver_gone = true;
        if (s_->value) left.emplace(std::move(*s_->value));
        s_->value.reset();
      }
    }
    /// The value; kChannelClosed when the sender went without sending; kCancelled when cancelled.
    boost::asio::awaitable<Result<T>> receive() {
      auto state = s_;
      auto ready = [state]() -> std::optional<boost::system::error_code> {
        if (state->value || state->sender_gone) return boost::system::error_code();
        return std::nullopt;
      };
      auto wait = detail::park(state, ready);
      auto [ec] = co_await std::move(wait);
      if (ec) co_return Result<T>(boost::system::in_place_error, cancelled());
      std::optional<T> v;
      {
        std::lock_guard lock(state->mutex);
        if (state->value) v.emplace(std::move(*state->value));
        state->value.reset();
      }
      if (!v) co_return Result<T>(boost::system::in_place_error, fail(std::string(kChannelClosed)));
      co_return Result<T>(boost::system::in_place_value, std::move(*v));
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace qor_common::async

/*
 * Passes locks and permits from one coroutine to the next. A release takes the front waiter out of
 * the shared state under its std::mutex and wakes it once that mutex is free again, handing
 * ownership over instead of marking it free. An acquire claims at once when it can and otherwise
 * parks until it is woken.
 */
#include "qor_common/async.hpp"

namespace qor_common::async {

namespace asio = boost::asio;

void Mutex::Guard::unlock() {
  if (!s_) return;
  std::optional<detail::Waiter> next;
  {
    std::lock_guard lock(s_->mutex);
    // The lock passes straight to the first waiter and stays taken.
    next = s_->waiters.pop_front();
    if (!next) s_->locked = false;
  }
  s_.reset();
  if (next) detail::wake(std::move(*next), {});
}

asio::awaitable<Result<Mutex::Guard>> Mutex::lock() {
  auto state = s_;
  auto ready = [state]() -> std::optional<boost::system::error_code> {
    // No value means the caller has to wait; a free lock is claimed by the check itself.
    if (state->locked) return std::nullopt;
    state->locked = true;
    return boost::system::error_code();
  };
  auto wait = detail::park(state, ready);
  auto [ec] = co_await std::move(wait);
  if (ec) co_return Result<Guard>(cancelled());
  co_return Result<Guard>(Guard(state));
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard lock(s_->mutex);
  if (s_->locked) return std::nullopt;
  s_->locked = true;
  return Guard(s_);
}

void Semaphore::Permit::release() {
  if (!s_) return;
  std::optional<detail::Waiter> next;
  {
    std::lock_guard lock(s_->mutex);
    if (!s_->closed) next = s_->waiters.pop_front();
    // Only a permit that nobody takes over is counted: with permits at 0 and one waiter, the count
    // stays 0.
    if (!next) ++s_->permits;
  }
  s_.reset();
  if (next) detail::wake(std::move(*next), {});
}

asio::awaitable<Result<Semaphore::Permit>> Semaphore::acquire() {
  auto state = s_;
  auto ready = [state]() -> std::optional<boost::system::error_code> {
    if (state->closed) return asio::error::shut_down;
    // A newcomer queues behind earlier waiters even if a permit is free, so it cannot overtake
    // them.
    if (state->permits == 0 || !state->waiters.empty()) return std::nullopt;
    --state->permits;
    return boost::system::error_code();
  };
  auto wait = detail::park(state, ready);
  auto [ec] = co_await std::move(wait);
  if (ec == asio::error::shut_down) co_return Result<Permit>(fail(std::string(kSemaphoreClosed)));
  if (ec) co_return Result<Permit>(cancelled());
  co_return Result<Permit>(Permit(state));
}

// Fails the parked acquires; permits already given out still return to the count.
void Semaphore::close() {
  std::vector<detail::Waiter> woken;
  {
    std::lock_guard lock(s_->mutex);
    s_->closed = true;
    woken = s_->waiters.take_all();
  }
  for (auto& w : woken) detail::wake(std::move(w), asio::error::shut_down);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(s_->mutex);
  return s_->permits;
}

}  // namespace qor_common::async

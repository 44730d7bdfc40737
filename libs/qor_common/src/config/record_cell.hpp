#pragma once
// The process-wide cell of a record: loaded on first use, never destroyed, so readers on other
// threads stay safe during exit.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qor_common::config::detail {

template <class Record, Record (*Load)()>
class RecordCell {
 public:
  /// The one cell, its record loaded by the first caller; others wait for the loader meanwhile.
  /// The loader must not reach the cell itself (that would deadlock).
  static RecordCell& loaded() {
    RecordCell& c = raw();
    if (!c.ready_.load(std::memory_order_acquire)) {
      std::lock_guard lk(c.init_mutex_);
      if (!c.ready_.load(std::memory_order_relaxed)) {
        Record r = Load();
        {
          std::unique_lock w(c.mutex);
          c.changing() = std::move(r);
        }
        c.ready_.store(true, std::memory_order_release);
      }
    }
    return c;
  }

  /// Back to an empty record that the next use loads again (tests).
  static void reset() {
    RecordCell& c = raw();
    std::lock_guard init(c.init_mutex_);
    std::unique_lock w(c.mutex);
    c.changing() = Record{};
    c.ready_.store(false, std::memory_order_release);
  }

  std::shared_mutex mutex;  // guards the record and its generation

  /// The record, to read (mutex held, shared or exclusive).
  const Record& record() const { return record_; }
  /// The record, to change (mutex held exclusively): every change goes through here, so the
  /// generation counts them.
  Record& changing() {
    ++generation_;
    return record_;
  }
  /// How many times the record was handed out for a change, loading and resets included (mutex
  /// held): something made from the record and kept beside its generation is current while the
  /// two match. Never goes back, so a value from before a reset does not match again.
  std::uint64_t generation() const { return generation_; }

 private:
  RecordCell() = default;
  static RecordCell& raw() {
    static auto* c = new RecordCell();
    return *c;
  }

  Record record_;
  std::uint64_t generation_ = 0;
  std::mutex init_mutex_;  // held while the record loads
  std::atomic<bool> ready_{false};
};

}  // namespace qor_common::config::detail

/*
 * Runs start_service with lambdas in place of its parts and checks what it logs and which parts it
 * calls. The scheduler runs on a thread of its own, so a shared probe records that thread's traits
 * and the test waits on it before comparing. The IPC part fails in both tests, so start_service
 * logs an error and returns instead of serving.
 */
#include "service/service.hpp"

#include "qor_common/log.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace libvexaloom::service {
namespace {

using qor_common::log::CaptureLog;
using qor_common::log::Level;

// Held by shared_ptr on both sides, because the detached thread may still be inside run() when the
// test ends.
struct SchedulerProbe {
  std::mutex mutex;
  std::condition_variable cv;
  bool ran = false;
  std::string name;
  std::size_t stack = 0;
  bool detached = false;

  void run() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    pthread_attr_t attr;
    std::size_t size = 0;
    int state = 0;
    // On failure size keeps its zero, so the stack check fails instead of reading an unset attr.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_getdetachstate(&attr, &state);
      pthread_attr_destroy(&attr);
    }
    std::lock_guard lock(mutex);
    ran = true;
    name = buf;
    stack = size;
    detached = state == PTHREAD_CREATE_DETACHED;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex);
    // The predicate also covers a run() that finished before wait() was entered; after 10 seconds
    // without one the result is false.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran; });
  }
};

TEST(StartService, LogsUserStartsNamedUpdaterThreadAndReportsIpcFailure) {
  CaptureLog cap(Level::info);
  auto probe = std::make_shared<SchedulerProbe>();
  std::string served;
  ServiceParts parts;
  parts.user_name = [] { return std::string("alice"); };
  parts.update_scheduler = [probe] { probe->run(); };
  parts.serve_ipc = [&](std::string_view postfix) -> qor_common::Status {
    served = postfix;
    return qor_common::fail("socket directory refused");
  };
  start_service(parts);
  // Must come before the probe's fields are compared: they are read without the lock, which holds
  // only once run() has written them.
  ASSERT_TRUE(probe->wait());
  EXPECT_EQ(served, "_service");
  // The longest prefix of "vexaloom-auto-update" that Linux takes as a thread name.
  EXPECT_EQ(probe->name, "vexaloom-auto-u");
  EXPECT_EQ(probe->stack, 2u * 1024u * 1024u);
  EXPECT_TRUE(probe->detached);

  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "Username: alice");
  EXPECT_EQ(recs[0].target, "libvexaloom::platform::macos");
  EXPECT_EQ(recs[0].level, Level::info);
  EXPECT_EQ(recs[1].message, "Failed to start ipc_service: socket directory refused");
  EXPECT_EQ(recs[1].target, "libvexaloom::platform::macos");
  EXPECT_EQ(recs[1].level, Level::error);
}

TEST(StartService, LooksUpTheUserOnlyWhenInfoIsEnabled) {
  // A capture at warn leaves info disabled, so the lookup itself must be skipped, not just its
  // message.
  CaptureLog cap(Level::warn);
  std::atomic<int> lookups{0};
  ServiceParts parts;
  parts.user_name = [&] {
    ++lookups;
    return std::string("alice");
  };
  parts.update_scheduler = [] {};
  parts.serve_ipc = [](std::string_view) -> qor_common::Status { return qor_common::fail("x"); };
  start_service(parts);
  EXPECT_EQ(lookups.load(), 0);
  EXPECT_FALSE(cap.contains("Username"));
  EXPECT_TRUE(cap.contains("Failed to start ipc_service: x"));
}

}  // namespace
}  // namespace libvexaloom::service

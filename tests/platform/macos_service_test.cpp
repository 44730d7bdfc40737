/*
 * Starts the service with replaceable parts and checks what it logs, which postfix it serves and
 * what kind of thread runs the update scheduler. ServiceParts supplies the user name, scheduler
 * and IPC server as callbacks, so no real socket or updater is involved. The scheduler runs on a
 * thread of its own, and SchedulerProbe carries its findings back to the test under a mutex. The
 * remaining tests cover user name lookup and picking the console owner out of ls output.
 */
#include "platform/macos/macos.hpp"
#include "qor_common/log.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace libvexaloom::platform::macos {
namespace {

using qor_common::log::CaptureLog;
using qor_common::log::Level;

// Records the properties of the thread that calls run(). Another thread may read the fields once
// wait() has returned true.
struct SchedulerProbe {
  std::mutex mutex;
  std::condition_variable cv;
  bool ran = false;
  std::string name;
  std::size_t stack = 0;
  bool detached = false;

  // Asks for name, stack size and detach state from inside the thread itself, then publishes them
  // together under the lock.
  void run() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    pthread_attr_t attr;
    std::size_t size = 0;
    int state = 0;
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
  // The predicate also covers a run() that finished before the wait began. The limit turns a
  // scheduler that never starts into a false result instead of a hang.
  bool wait() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran; });
  }
};

TEST(StartService, LogsUserStartsNamedUpdaterThreadAndReportsIpcFailure) {
  CaptureLog cap(Level::info);
  // Shared ownership, because the scheduler thread is detached and cannot be joined. Its copy of
  // the pointer keeps the probe alive even if a failed assertion ends the test early.
  auto probe = std::make_shared<SchedulerProbe>();
  std::string served;
  ServiceParts parts;
  parts.user_name = [] { return std::string("alice"); };
  parts.update_scheduler = [probe] { probe->run(); };
  // Captures a local by reference, and served is read without a lock, so the test relies on this
  // callback finishing before start_service returns.
  parts.serve_ipc = [&](std::string_view postfix) -> qor_common::Status {
    served = postfix;
    return qor_common::fail("socket directory refused");
  };
  start_service(parts);
  ASSERT_TRUE(probe->wait());
  EXPECT_EQ(served, "_service");
  // The longest prefix of "vexaloom-auto-update" that Linux takes as a thread name.
  EXPECT_EQ(probe->name, "vexaloom-auto-u");
  // The stack size is 2 MiB.
  EXPECT_EQ(probe->stack, 2u * 1024u * 1024u);
  EXPECT_TRUE(probe->detached);

  const auto recs = cap.records();
  // The order matters: the user name is logged before the IPC server is tried.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "Username: alice");
  EXPECT_EQ(recs[0].target, "libvexaloom::platform::macos");
  EXPECT_EQ(recs[0].level, Level::info);
  EXPECT_EQ(recs[1].message, "Failed to start ipc_service: socket directory refused");
  EXPECT_EQ(recs[1].target, "libvexaloom::platform::macos");
  EXPECT_EQ(recs[1].level, Level::error);
}

TEST(StartService, LooksUpTheUserOnlyWhenInfoIsEnabled) {
  CaptureLog cap(Level::warn);
  // Counts calls to the lookup, which must stay at zero when the info level is off.
  std::atomic<int> lookups{0};
  ServiceParts parts;
  parts.user_name = [&] {
    ++lookups;
    return std::string("alice");
  };
  parts.update_scheduler = [] {};
  // Fails so that an error is logged, which shows that capture works at this level and that only
  // the info line is absent.
  parts.serve_ipc = [](std::string_view) -> qor_common::Status { return qor_common::fail("x"); };
  start_service(parts);
  EXPECT_EQ(lookups.load(), 0);
  EXPECT_FALSE(cap.contains("Username"));
  EXPECT_TRUE(cap.contains("Failed to start ipc_service: x"));
}

TEST(UserName, NameOfUidOrUnknown) {
  EXPECT_EQ(user_name_for_uid(0), "root");
  uid_t missing = 54321;
  while (::getpwuid(missing) != nullptr) ++missing;
  EXPECT_EQ(user_name_for_uid(missing), "unknown");
  passwd* self = ::getpwuid(::geteuid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(current_user_name(), self->pw_name);
}

TEST(ConsoleOwnerWords, ThirdWordOfTheFirstLineThatHasOne) {
  const Layout layout = Layout::rooted_at("/tmp/console_root");
  struct Case {
    const char* output;
    const char* expected;
  };
  // Words are counted per line. "short line" has two, so the search moves on and finds alice; in
  // "one two\n\nthree\n" no single line reaches three, and the result is empty.
  const Case cases[] = {
      {"crw-------  1 501  0    0,   0 Dec 21 09:00 /dev/console\n", "501"},
      {"short line\ncrw--w----  1  alice  tty  0, 0 x\n", "alice"},
      {"a b\r\nc d e\r\n", "e"},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c d\n",
       "c"},                                             // no-break space and ideographic space split words
      {"a b \xFF\xFEz\n", "\xEF\xBF\xBD\xEF\xBF\xBDz"},  // invalid UTF-8 replaced
      {"one two\n\nthree\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    ScriptedCommandRunner runner;
    runner.script("/tmp/console_root/bin/ls", CommandOutput{1, 0, c.output, "ignored"});
    EXPECT_EQ(console_owner_words("-n", runner, layout), c.expected) << c.output;
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-n", "/tmp/console_root/dev/console"}));
  }
  ScriptedCommandRunner broken;
  // A program that cannot be run gives the same empty result as output without a third word.
  broken.script_failure("/tmp/console_root/bin/ls", "Permission denied");
  EXPECT_EQ(console_owner_words("-n", broken, layout), "");
}

}  // namespace
}  // namespace libvexaloom::platform::macos

#include "platform/macos/macos.hpp"

#include "qor_common/fs.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>

namespace libvexaloom::platform::macos {

namespace {

constexpr std::size_t kThreadStackBytes = 2u * 1024u * 1024u;
// Linux refuses thread names of more than 15 bytes (16 with the terminating NUL).
constexpr std::size_t kMaxThreadName = 15;

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // A name the system does not take is no reason to stop: the thread runs unnamed then.
  (void)::pthread_setname_np(::pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

qor_common::Status start_detached_thread(std::string_view name, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return qor_common::fail(qor_common::fs::errno_text(rc));
  int rc = ::pthread_attr_setstacksize(&attr, kThreadStackBytes);
  if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc != 0) {
    ::pthread_attr_destroy(&attr);
    return qor_common::fail(qor_common::fs::errno_text(rc));
  }
  auto start = std::make_unique<ThreadStart>();
  start->name = std::string(name.substr(0, kMaxThreadName));
  start->body = std::move(body);
  pthread_t thread;
  rc = ::pthread_create(&thread, &attr, thread_main, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return qor_common::fail(qor_common::fs::errno_text(rc));
  start.release();  // owned by the thread now
  return {};
}

}  // namespace libvexaloom::platform::macos

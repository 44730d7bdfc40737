#include "platform/macos/macos.hpp"

#include "ipc/handler.hpp"
#include "ipc/server.hpp"
#include "qor_common/log.hpp"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace libvexaloom::platform::macos {

namespace {

constexpr std::string_view kUpdaterTarget = "libvexaloom::updater";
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

// Stands in for updater::root_update_scheduler until the updater is built: it runs the scheduler's
// start (its first line and the start delay) and does nothing more.
void update_scheduler_call_point() {
  QLOG_INFO(kUpdaterTarget, "[root-update] Auto-update scheduler thread started.");
  std::this_thread::sleep_for(std::chrono::seconds(30));
}

qor_common::Status serve_ipc(std::string_view postfix) {
  return ipc::start_on_current_thread(std::string(postfix), &ipc::handle);
}

}  // namespace

qor_common::Status start_detached_thread(std::string_view name, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0)
    return qor_common::fail(std::error_code(rc, std::generic_category()).message());
  int rc = ::pthread_attr_setstacksize(&attr, kThreadStackBytes);
  if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc != 0) {
    ::pthread_attr_destroy(&attr);
    return qor_common::fail(std::error_code(rc, std::generic_category()).message());
  }
  auto start = std::make_unique<ThreadStart>();
  start->name = std::string(name.substr(0, kMaxThreadName));
  start->body = std::move(body);
  pthread_t thread;
  rc = ::pthread_create(&thread, &attr, thread_main, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return qor_common::fail(std::error_code(rc, std::generic_category()).message());
  start.release();  // owned by the thread now
  return {};
}

ServiceParts service_parts() {
  ServiceParts parts;
  parts.user_name = current_user_name;
  parts.update_scheduler = update_scheduler_call_point;
  parts.serve_ipc = serve_ipc;
  return parts;
}

void start_service(const ServiceParts& parts) {
  // The macro evaluates its arguments only when the line is to be written.
  QLOG_INFO(kLogTarget, "Username: {}", parts.user_name());
  if (auto started = start_detached_thread("vexaloom-auto-update", parts.update_scheduler); !started) {
    QLOG_ERROR(kUpdaterTarget, "[root-update] Failed to start scheduler thread: {}", started.error().message);
  }
  if (auto served = parts.serve_ipc("_service"); !served) {
    QLOG_ERROR(kLogTarget, "Failed to start ipc_service: {}", served.error().message);
  }
}

void start_service() { start_service(service_parts()); }

}  // namespace libvexaloom::platform::macos

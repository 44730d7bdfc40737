// Test-only server of a user's main channel with the full request dispatcher, so that every request
// can be driven over a real socket. Never installed, never part of the service.
//
//   main_channel_driver [--<role>] <root>
//
// With MAIN_CHANNEL_DRIVER_LIVE=1 in the environment the reachability probes and the switch grant
// are the real ones instead of recording doubles (and write no calls.log lines): the NAT-type and
// latency tests reach the rendezvous servers of the seeded options, the IPv6 detection's STUN
// servers and resolver are a dead loopback port, and the grant posts to the seeded "api-server".
//
// The channel's socket lives under <root> (the system layout rooted there; "open" is
// <root>/usr/bin/open); the configuration under $HOME, which the caller points at a temporary
// directory. An optional role argument comes first, because the dispatcher reads its role from the
// process's first argument ("--server" is the server process; no role argument relaunches the
// application on Close).
//
// Files in <root>:
//   seed       read at start, optional: one directive a line filling what other components of the
//              product would fill (see apply_seed)
//   calls.log  every call into the neighbouring subsystems, one line each as the recording double
//              writes it, flushed at once; "exit N" last when Close ends the process
//   macos_calls.log
//              with the "privacy-fake" directive, written when Close ends the process: every call
//              into the fake macOS layer ("Name(arguments)"), then "tap_installed=0|1",
//              "live_handles=N" and "display ID restored=0|1" for each display
// Log records go to stderr as "LEVEL target: message".
#include "support/recording_deps.hpp"
#include "common/latency_test.hpp"
#include "common/nat_test.hpp"
#include "common/probes.hpp"
#include "common/public_ipv6.hpp"
#include "sync/switch_grant.hpp"
#include "ipc/process_state.hpp"
#include "ipc/server.hpp"
#include "ipc/ipc_fs/socket_dir.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/testing/stderr_log.hpp"
#include "server/connection.hpp"
#include "service/handler.hpp"
#include "macos_api/testing/fake_api.hpp"
#include "macos_api/testing/main_queues.hpp"
#include "macos_api/testing/virtual_clock.hpp"
#include "privacy_mode/privacy_mode.hpp"
#include "privacy_mode/privacy_unit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace libvexaloom;
namespace conn_book = server::connection;
namespace pm = libvexaloom::privacy_mode;

// The process double with real programs started and a real end of the process.
class DriverProcess : public libvexaloom::testing::RecordingProcess {
 public:
  using RecordingProcess::RecordingProcess;
  void exit_process(int status) override {
    RecordingProcess::exit_process(status);
    if (before_exit) before_exit();
    std::fflush(stderr);
    ::_exit(status & 0xff);
  }
  platform::CommandRunner& command_runner() override { return platform::system_command_runner(); }
  std::function<void()> before_exit;
};

/// The real privacy-mode registry over a privacy unit on the fake macOS layer with one display, the
/// layer's main queue served by a thread of its own. Two implementations are registered, the macOS
/// key and kOtherKey (the same implementation under another key), so that a switch shows:
/// "privacy_create KEY" when one is created, "privacy_unit KEY on|off ok=0|1" for each switch of
/// the unit.
class FakeLayerPrivacy {
 public:
  static constexpr const char* kOtherKey = "privacy_mode_impl_other";
  static constexpr macos_api::CGDirectDisplayID kDisplay = 1;

  explicit FakeLayerPrivacy(libvexaloom::testing::CallLog& log)
      : log_(log),
        registry_([](std::string_view) { return std::string(pm::kMacImplKey); },
                  [this] {
                    pm::ImplCreators creators;
                    for (std::string key : {std::string(pm::kMacImplKey), std::string(kOtherKey)})
                      creators.emplace(key, [this](std::string_view k) { return create(std::string(k)); });
                    return creators;
                  }) {
    fake_.add_display({kDisplay, "UUID-DRIVER", 4, kTable, kTable, kTable});
  }

  pm::PrivacyMode& registry() { return registry_; }

  /// Turns privacy mode on for `conn_id` in the current implementation (created now if need be).
  bool turn_on(std::int32_t conn_id) {
    if (registry_.current_impl_key().empty() || !current_) return false;
    auto r = current_->turn_on(conn_id);
    return r.has_value() && *r;
  }

  /// Writes the fake layer's calls and its state to `path`.
  void write_calls(const std::string& path) {
    std::ofstream out(path);
    for (const auto& c : fake_.calls()) out << c << '\n';
    out << "tap_installed=" << fake_.tap_installed() << '\n';
    out << "live_handles=" << fake_.live_handles() << '\n';
    const auto d = fake_.display(kDisplay);
    out << "display " << kDisplay << " restored=" << (d.red == kTable && d.green == kTable && d.blue == kTable) << '\n';
  }

 private:
  inline static const std::vector<float> kTable{0.1f, 0.4f, 0.7f, 1.0f};

  std::unique_ptr<pm::PrivacyModeImpl> create(std::string key) {
    log_.note("privacy_create " + key);
    auto mode = std::make_unique<pm::MacPrivacyMode>(key, [this, key](bool on) {
      const bool ok = unit_.set_privacy_mode(on);
      log_.note("privacy_unit " + key + (on ? " on" : " off") + " ok=" + (ok ? "1" : "0"));
      return ok;
    });
    current_ = mode.get();
    return mode;
  }

  libvexaloom::testing::CallLog& log_;
  macos_api::testing::VirtualClock clock_;
  macos_api::testing::FakeApi fake_{clock_};
  macos_api::testing::ThreadedMainQueue queue_;
  ::privacy_mode::PrivacyUnit unit_{fake_, queue_};
  pm::PrivacyModeImpl* current_ = nullptr;  // the one created last
  pm::Registry registry_;
};

// The recording doubles, their lines also appended to calls.log, with the driver's process.
class DriverDeps : public libvexaloom::testing::RecordingDeps {
 public:
  explicit DriverDeps(const std::string& calls_path)
      : fd_(::open(calls_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}

  void note(std::string line) override {
    RecordingDeps::note(line);
    line += '\n';
    if (fd_ >= 0) (void)!::write(fd_, line.data(), line.size());
  }
  /// Switches privacy mode to the real registry over the fake macOS layer, whose calls are
  /// written to `macos_calls_path` when Close ends the process.
  FakeLayerPrivacy& use_fake_privacy(const std::string& macos_calls_path) {
    if (!fake_privacy) {
      fake_privacy = std::make_unique<FakeLayerPrivacy>(*this);
      driver_process_.before_exit = [this, macos_calls_path] { fake_privacy->write_calls(macos_calls_path); };
    }
    return *fake_privacy;
  }
  std::unique_ptr<FakeLayerPrivacy> fake_privacy;
  service::HandlerDeps driver_deps(bool live) {
    service::HandlerDeps d = deps();
    d.process = &driver_process_;
    if (fake_privacy) d.privacy_mode = &fake_privacy->registry();
    if (live) {
      d.probes = &common::system_probes();
      d.switch_grant = &sync::system_switch_grant();
    }
    return d;
  }

 private:
  int fd_;
  DriverProcess driver_process_{*this};
};

// Directives:
//   click N | mouse N                   CLICK_TIME / MOUSE_MOVE_TIME
//   latency SERVER MICROSECONDS         one entry of the server latencies
//   key-confirmed                       the key is confirmed
//   active ID                           a listed active connection id
//   video 0|1                           a video connection record with its flag
//   permission 0..3                     a control-permission record with its remote-modify state
//   check PEER UUID AGE_SECONDS         a switch-sides entry the peer may present, AGE_SECONDS old
//   trusted HWID NAME                   a trusted device added now (HWID as text bytes)
//   local KEY VALUE                     a local option
//   option KEY VALUE                    an option of the configuration
//   serial N                            the configuration's serial
//   encoder|decoder NAME FORMAT PRIORITY HWDEVICE
//                                       a codec of the hardware-codec configuration (signature 7)
//   privacy-fake                        privacy mode is the real registry over the fake macOS layer
//   privacy-on ID                       the same, privacy mode turned on for connection ID
bool apply_seed(const std::string& path, const std::string& root, DriverDeps& n) {
  std::ifstream in(path);
  std::string line;
  std::vector<qor_common::config::TrustedDevice> trusted;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string what;
    if (!(words >> what)) continue;
    if (what == "click" || what == "mouse") {
      std::int64_t v = 0;
      words >> v;
      (what == "click" ? ipc::click_time() : ipc::mouse_move_time()).store(v);
    } else if (what == "latency") {
      std::string server;
      std::int64_t us = 0;
      words >> server >> us;
      qor_common::config::Config::update_server_latency(server, us);
    } else if (what == "key-confirmed") {
      qor_common::config::Config::set_key_confirmed(true);
    } else if (what == "active") {
      std::int32_t id = 0;
      words >> id;
      std::lock_guard lock(conn_book::active_conn_ids().mutex);
      conn_book::active_conn_ids().value.push_back(id);
    } else if (what == "video") {
      int flag = 0;
      words >> flag;
      std::lock_guard lock(conn_book::video_conns().mutex);
      conn_book::video_conns().value.push_back(conn_book::VideoConn{flag != 0});
    } else if (what == "permission") {
      int state = 0;
      words >> state;
      std::lock_guard lock(conn_book::control_permission_conns().mutex);
      conn_book::control_permission_conns().value.push_back(
          conn_book::ControlPermissionConn{static_cast<std::uint8_t>(state)});
    } else if (what == "check") {
      std::string peer, text;
      int age = 0;
      words >> peer >> text >> age;
      auto uuid = conn_book::parse_uuid(text);
      if (!uuid) return false;
      std::lock_guard lock(conn_book::switch_sides_uuid_checks().mutex);
      conn_book::switch_sides_uuid_checks().value[peer] =
          conn_book::SwitchSidesCheck{conn_book::Clock::now() - std::chrono::seconds(age), *uuid, false};
    } else if (what == "trusted") {
      std::string hwid, name;
      words >> hwid >> name;
      qor_common::config::TrustedDevice d;
      d.hwid.assign(hwid.begin(), hwid.end());
      d.time =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      d.id = "id-" + hwid;
      d.name = name;
      d.platform = "Linux";
      trusted.push_back(std::move(d));
    } else if (what == "local") {
      std::string key, value;
      words >> key >> value;
      qor_common::config::LocalConfig::set_option(key, value);
    } else if (what == "option") {
      std::string key, value;
      words >> key >> value;
      qor_common::config::Config::set_option(key, value);
    } else if (what == "serial") {
      std::int32_t serial = 0;
      words >> serial;
      qor_common::config::Config::set_serial(serial);
    } else if (what == "encoder" || what == "decoder") {
      hwcodec::CodecInfo c;
      int format = 0, hwdevice = 0;
      words >> c.name >> format >> c.priority >> hwdevice;
      c.format = static_cast<hwcodec::CodecFormat>(format);
      c.hwdevice = static_cast<hwcodec::HwDeviceType>(hwdevice);
      auto& config = n.hwcodec.config;
      if (!config) config = hwcodec::HwCodecConfig{7, {}, {}};
      (what == "encoder" ? config->ram_encode : config->ram_decode).push_back(c);
    } else if (what == "privacy-fake" || what == "privacy-on") {
      auto& privacy = n.use_fake_privacy(root + "/macos_calls.log");
      std::int32_t id = 0;
      if (what == "privacy-on" && (!(words >> id) || !privacy.turn_on(id))) {
        std::fprintf(stderr, "privacy mode not turned on: %s\n", line.c_str());
        return false;
      }
    } else {
      std::fprintf(stderr, "unknown seed directive: %s\n", what.c_str());
      return false;
    }
  }
  if (!trusted.empty()) qor_common::config::Config::set_trusted_devices(std::move(trusted));
  return true;
}

// Nothing of the live probes leaves the machine: the IPv6 detection asks a loopback port where
// nothing listens, and every wait is short.
void aim_live_probes_at_loopback() {
  common::Ipv6DetectionSettings ipv6;
  ipv6.stun_servers = {"stun:127.0.0.1:9", "stun:[::1]:9"};
  ipv6.resolver_address = "::1";
  ipv6.resolver_port = 9;
  ipv6.stun_phase_limit = std::chrono::milliseconds(500);
  ipv6.stun_retransmit = std::chrono::milliseconds(100);
  ipv6.stun_give_up = std::chrono::milliseconds(1000);
  common::set_ipv6_detection_settings(std::move(ipv6));
  common::NatTestSettings nat;
  nat.connect_timeout_ms = 3000;
  nat.reply_timeout_ms = 3000;
  common::set_nat_test_settings(std::move(nat));
  common::set_latency_test_settings(common::LatencyTestSettings{std::chrono::milliseconds(3000)});
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const bool has_role = argc > 1 && std::string(argv[1]).starts_with("--");
  if (argc != (has_role ? 3 : 2) || !std::getenv("HOME")) {
    std::fprintf(stderr, "usage: HOME=<dir> %s [--<role>] <root>\n", argv[0]);
    return 64;
  }
  const std::string root = argv[has_role ? 2 : 1];
  qor_common::log::install_backend(std::make_shared<qor_common::testing::StderrBackend>(),
                                   qor_common::log::Filter(qor_common::log::Level::debug));
  ipc::set_layout(platform::Layout::rooted_at(root));

  const char* live_env = std::getenv("MAIN_CHANNEL_DRIVER_LIVE");
  const bool live = live_env != nullptr && std::string(live_env) == "1";
  if (live) aim_live_probes_at_loopback();

  static auto* n = new DriverDeps(root + "/calls.log");
  if (!apply_seed(root + "/seed", root, *n)) return 65;

  auto r = ipc::start_on_current_thread("", service::make_handler(n->driver_deps(live)));
  std::fprintf(stderr, "server ended: %s\n", r ? "ok" : r.error().message.c_str());
  return 1;
}

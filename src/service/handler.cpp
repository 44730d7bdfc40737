#include "service/handler.hpp"

#include "common/custom_client.hpp"
#include "common/neighbours.hpp"
#include "ipc/encode.hpp"
#include "ipc/process_state.hpp"
#include "ipc/socket_dir.hpp"
#include "platform/macos/macos.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/json.hpp"
#include "qor_common/log.hpp"
#include "qor_common/password_security.hpp"
#include "qor_common/utf8.hpp"
#include "rendezvous_mediator/rendezvous_mediator.hpp"
#include "server/audio_service.hpp"
#include "server/connection.hpp"
#include "service/side_effects.hpp"
#include "sync/feature_flag.hpp"
#include "ui_interface/ui_interface.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace libvexaloom::service {
namespace {

namespace asio = boost::asio;
using ipc::click_time;
using ipc::Connection;
using ipc::Data;
using ipc::deploy_flag;
using ipc::is_server_process;
using ipc::mouse_move_time;
using ipc::no_role_argument;
namespace data = ipc::data;
using qor_common::config::Config;
using qor_common::config::Config2;
namespace conn_book = server::connection;

// The dispatcher logs under the target it has always had, from when it was part of ipc.
constexpr std::string_view kTarget = "libvexaloom::ipc";

std::string path_text(const std::filesystem::path& p) {
  std::string s = p.string();
  return qor_common::utf8::valid(s) ? s : std::string();
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

std::int64_t max_server_latency() {
  auto latencies = Config::get_server_latencies();
  if (latencies.empty()) return 0;
  std::int64_t best = latencies.begin()->second;
  for (const auto& [server, us] : latencies) best = std::max(best, us);
  return best;
}

std::string yes_no(bool b) { return b ? "Y" : "N"; }

bool hide_cm() {
  return Config::get_option("approve-mode") == "password" &&
         Config::get_option("verification-method") == "use-permanent-password" &&
         Config::get_option("allow-hide-cm") == "Y";
}

std::optional<std::string> config_query(const std::string& name) {
  if (name == "id") return Config::get_id();
  if (name == "salt") return Config::get_salt();
  if (name == "hide_cm") {
    if (sync::feature_flag() || common::is_custom_client()) return std::string(hide_cm() ? "true" : "false");
    return std::nullopt;
  }
  if (name == "unlock-pin") return Config::get_unlock_pin();
  if (name == "fingerprint") {
    if (!Config::get_key_confirmed()) return std::nullopt;
    return key_fingerprint(Config::get_key_pair().second);
  }
  if (name == "trusted-devices") return Config::get_trusted_devices_json();
  if (name == "voice-call-input") return server::audio_service::voice_call_input();
  if (name == "rendezvous_server")
    return Config::get_rendezvous_server() + "," + join(Config::get_rendezvous_servers());
  if (name == "temporary-password") return qor_common::password_security::temporary_password();
  if (name == "rendezvous_servers") return join(Config::get_rendezvous_servers());
  if (name == "permanent-password-set") return yes_no(Config::has_permanent_password());
  if (name == "permanent-password-is-preset") return yes_no(Config::is_permanent_password_preset());
  if (name == "permanent-password-storage-and-salt") {
    auto [storage, salt] = Config::get_permanent_password_storage_and_salt();
    return storage + "\n" + salt;
  }
  return std::nullopt;
}

// The snapshot of a request that changes options and what must follow its answer. Runs at most
// once: when asked, or when dropped still pending (the request's task was abandoned while the
// answer was being written).
class PendingEffects {
 public:
  PendingEffects() = default;
  PendingEffects(const PendingEffects&) = delete;
  PendingEffects& operator=(const PendingEffects&) = delete;
  PendingEffects(PendingEffects&& o) noexcept : snapshot_(std::move(o.snapshot_)), nat_previous_(o.nat_previous_) {
    o.snapshot_.reset();
    o.nat_previous_.reset();
  }
  PendingEffects& operator=(PendingEffects&&) = delete;
  ~PendingEffects() { run(); }

  void arm(WatchedOptions snapshot, std::optional<bool> nat_previous) {
    snapshot_ = std::move(snapshot);
    nat_previous_ = nat_previous;
  }
  void run() {
    if (!snapshot_) return;
    WatchedOptions s = std::move(*snapshot_);
    snapshot_.reset();
    if (nat_previous_) common::neighbours().maybe_start_nat_test(*nat_previous_);
    nat_previous_.reset();
    apply_option_side_effects(std::move(s));
  }

 private:
  std::optional<WatchedOptions> snapshot_;
  std::optional<bool> nat_previous_;
};

// What a synchronous arm leaves for the coroutine: the answer and the steps after it.
struct Outcome {
  std::optional<Data> reply;
  // An answer written straight from where its parts are held, instead of `reply`.
  Connection::BodyWriter written_reply = nullptr;
  PendingEffects effects;
  std::optional<std::string> updated_after_reply;
};

// A part of the configuration answer as last written on this thread, beside the generation of the
// record it was written from; 0 before the first (a loaded record's generation is at least 1). A
// write cut short leaves the older generation, which the record's never matches again.
struct WrittenPart {
  std::uint64_t generation = 0;
  std::string text;
};

// Both records as the answer to a configuration query, each part taken under its record's own lock
// (CONFIG, then CONFIG2, one after the other as reading a copy of each would). Session processes
// ask far more often than the records change, so a part whose record is unchanged since this
// thread last wrote it is copied instead of written again.
void write_sync_config_reply(std::string& text) {
  thread_local WrittenPart head;
  thread_local WrittenPart tail;
  {
    std::shared_lock lock(Config::global_lock());
    const std::uint64_t generation = Config::global_generation();
    if (head.generation != generation) {
      ipc::encode_sync_config_head(Config::global(), head.text);
      head.generation = generation;
    }
  }
  text.assign(head.text);
  Config2::with_shared_generation([&text](const Config2& c2, std::uint64_t generation) {
    if (tail.generation != generation) {
      tail.text.clear();
      ipc::encode_sync_config_tail(c2, tail.text);
      tail.generation = generation;
    }
  });
  text.append(tail.text);
}

void config_write(const std::string& name, const std::string& value, Outcome& out) {
  if (name == "id") {
    if (value.empty()) {
      QLOG_WARN(kTarget, "Ignoring empty id write over IPC");
      return;
    }
    Config::set_key_confirmed(false);
    Config::set_id(value);
  } else if (name == "salt") {
    Config::set_salt(value);
  } else if (name == "unlock-pin") {
    Config::set_unlock_pin(value);
  } else if (name == "voice-call-input") {
    server::audio_service::set_voice_call_input_device(value, true);
  } else if (name == "temporary-password") {
    qor_common::password_security::update_temporary_password();
  } else if (name == "permanent-password") {
    bool ok = false;
    if (Config::is_disable_change_permanent_password()) {
      QLOG_WARN(kTarget, "Changing permanent password is disabled");
    } else {
      ok = Config::set_permanent_password(value);
    }
    out.reply = Data(data::Config{{name, yes_no(ok)}});
    if (ok) out.updated_after_reply = name;
    return;
  } else {
    return;
  }
  QLOG_INFO(kTarget, "{} updated", name);
}

void switch_sides_uuid(data::SwitchSidesUuid& m, Outcome& out) {
  auto& [text, peer_id, mode, result] = m.value;
  if (result) return;
  bool answer = false;
  if (auto uuid = conn_book::parse_uuid(text)) {
    const auto book_mode =
        mode == ipc::SwitchSidesUuidMode::Consume ? conn_book::UuidMode::consume : conn_book::UuidMode::check;
    answer = conn_book::check_switch_sides_uuid(*uuid, book_mode, peer_id);
  }
  data::SwitchSidesUuid reply;
  reply.value = {text, peer_id, mode, answer};
  out.reply = Data(std::move(reply));
}

asio::awaitable<void> register_switch_grant_task(std::string code) {
  common::neighbours().register_switch_grant(std::move(code));
  co_return;
}

// Carries out every arm up to its answer (Close excepted).
Outcome serve(Data& message, const asio::any_io_executor& executor) {
  Outcome out;
  if (auto* req_systeminfo = std::get_if<data::SystemInfo>(&message)) {
    (void)req_systeminfo;
    out.reply = Data(data::SystemInfo{"log_path: " + path_text(Config::log_path()) +
                                      ", config: " + path_text(Config::file_path("")) +
                                      ", username: " + platform::macos::current_user_name()});
  } else if (std::holds_alternative<data::ClickTime>(message)) {
    out.reply = Data(data::ClickTime{click_time().load()});
  } else if (std::holds_alternative<data::MouseMoveTime>(message)) {
    out.reply = Data(data::MouseMoveTime{mouse_move_time().load()});
  } else if (std::holds_alternative<data::OnlineStatus>(message)) {
    out.reply = Data(data::OnlineStatus{std::pair{max_server_latency(), Config::get_key_confirmed()}});
  } else if (auto* req_config = std::get_if<data::Config>(&message)) {
    auto& [name, value] = req_config->value;
    if (!value) {
      out.reply = Data(data::Config{{name, config_query(name)}});
    } else {
      config_write(name, *value, out);
    }
  } else if (auto* req_options = std::get_if<data::Options>(&message)) {
    if (!req_options->value) {
      out.reply = Data(data::Options{Config::get_options()});
    } else {
      WatchedOptions snapshot = snapshot_watched_options();
      const bool previous_direct = is_direct_connection();
      if (auto it = req_options->value->find("privacy-mode-impl-key"); it != req_options->value->end()) {
        common::neighbours().privacy_mode_switch_impl(it->second);
      }
      Config::set_options(std::move(*req_options->value));
      out.reply = Data(data::Options{});
      out.effects.arm(std::move(snapshot), previous_direct);
    }
  } else if (std::holds_alternative<data::NatType>(message)) {
    out.reply = Data(data::NatType{Config::get_nat_type()});
  } else if (auto* req_confirmedkey = std::get_if<data::ConfirmedKey>(&message)) {
    if (!req_confirmedkey->value) {
      data::ConfirmedKey reply;
      if (Config::get_key_confirmed()) reply.value = Config::get_key_pair();
      out.reply = Data(std::move(reply));
    }
  } else if (auto* req_socks = std::get_if<data::Socks>(&message)) {
    if (!req_socks->value) {
      out.reply = Data(data::Socks{Config::get_socks()});
    } else {
      const bool previous_direct = is_direct_connection();
      if (req_socks->value->proxy.empty()) {
        Config::set_socks(std::nullopt);
      } else {
        Config::set_socks(std::move(*req_socks->value));
      }
      rendezvous_mediator::restart();
      QLOG_INFO(kTarget, "socks updated");
      common::neighbours().maybe_start_nat_test(previous_direct);
    }
  } else if (auto* req_syncconfig = std::get_if<data::SyncConfig>(&message)) {
    if (!req_syncconfig->value) {
      out.written_reply = &write_sync_config_reply;
    } else {
      WatchedOptions snapshot = snapshot_watched_options();
      Config::set(std::move(req_syncconfig->value->first));
      Config2::set(std::move(req_syncconfig->value->second));
      out.reply = Data(data::SyncConfig{});
      out.effects.arm(std::move(snapshot), std::nullopt);
    }
  } else if (std::holds_alternative<data::TestRendezvousServer>(message)) {
    if (auto started = spawn_latency_probe_thread(); !started) {
      // Ends this connection's task (and so the connection); the server logs it.
      throw std::runtime_error("failed to start the latency thread: " + started.error().message);
    }
  } else if (std::holds_alternative<data::Deployed>(message)) {
    deploy_flag().exchange(false);
    rendezvous_mediator::restart();
  } else if (auto* req_switchsidesrequest = std::get_if<data::SwitchSidesRequest>(&message)) {
    const auto uuid = conn_book::new_uuid_v4();
    conn_book::insert_switch_sides_uuid(req_switchsidesrequest->value, uuid);
    const std::string text = conn_book::uuid_text(uuid);
    asio::co_spawn(executor, register_switch_grant_task(text), asio::detached);
    out.reply = Data(data::SwitchSidesRequest{text});
  } else if (auto* req_switchsidesuuid = std::get_if<data::SwitchSidesUuid>(&message)) {
    switch_sides_uuid(*req_switchsidesuuid, out);
  } else if (std::holds_alternative<data::CheckHwcodec>(message)) {
    common::neighbours().start_hwcodec_check_process();
  } else if (auto* req_videoconncount = std::get_if<data::VideoConnCount>(&message)) {
    if (!req_videoconncount->value) out.reply = Data(data::VideoConnCount{conn_book::video_conn_count()});
  } else if (auto* req_waylandscreencastrestoretoken = std::get_if<data::WaylandScreencastRestoreToken>(&message)) {
    auto& [key, op] = req_waylandscreencastrestoretoken->value;
    if (op == "get") {
      out.reply = Data(data::WaylandScreencastRestoreToken{{key, ui_interface::get_local_option_with_defaults(key)}});
    } else if (op == "clear") {
      ui_interface::set_local_option(key, "");
      out.reply = Data(data::WaylandScreencastRestoreToken{{key, std::string()}});
    }
  } else if (auto* req_hwcodecconfig = std::get_if<data::HwCodecConfig>(&message)) {
    if (!req_hwcodecconfig->value) {
      data::HwCodecConfig reply;
      if (auto config = common::neighbours().get_hwcodec_config()) {
        auto json = hwcodec_config_json(*config);
        reply.value = json ? std::move(*json) : std::string();
      }
      out.reply = Data(std::move(reply));
    } else {
      common::neighbours().set_hwcodec_config(std::move(*req_hwcodecconfig->value));
    }
  } else if (auto* req_removetrusteddevices = std::get_if<data::RemoveTrustedDevices>(&message)) {
    Config::remove_trusted_devices(req_removetrusteddevices->value);
  } else if (std::holds_alternative<data::ClearTrustedDevices>(message)) {
    Config::set_trusted_devices({});
  } else if (auto* req_controllingsessioncount = std::get_if<data::ControllingSessionCount>(&message)) {
    conn_book::controlling_session_count().exchange(req_controllingsessioncount->value);
  } else if (auto* req_socksws = std::get_if<data::SocksWs>(&message)) {
    if (!req_socksws->value) {
      data::SocksWs reply;
      reply.value = std::pair{Config::get_socks(), Config::get_option("allow-websocket")};
      out.reply = Data(std::move(reply));
    }
  } else if (auto* req_hasnoactiveconns = std::get_if<data::HasNoActiveConns>(&message)) {
    if (!req_hasnoactiveconns->value) out.reply = Data(data::HasNoActiveConns{conn_book::has_no_active_conns()});
  } else if (std::holds_alternative<data::ControlPermissionsRemoteModify>(message)) {
    out.reply = Data(data::ControlPermissionsRemoteModify{conn_book::control_permissions_remote_modify()});
  }
  // Every other variant (InstallOption among them) is discarded without an answer.
  return out;
}

asio::awaitable<void> send_reply(Connection& conn, Data reply, std::source_location at) {
  auto sending = conn.send(reply);
  qor_common::Status sent = co_await std::move(sending);
  if (!sent) {
    QLOG_DEBUG(kTarget, "{}, {}:{}:{}:{}", sent.error().message, kTarget, at.file_name(), at.line(), at.column());
  }
}

asio::awaitable<void> send_written_reply(Connection& conn, Connection::BodyWriter write, std::source_location at) {
  auto sending = conn.send_written(write);
  qor_common::Status sent = co_await std::move(sending);
  if (!sent) {
    QLOG_DEBUG(kTarget, "{}, {}:{}:{}:{}", sent.error().message, kTarget, at.file_name(), at.line(), at.column());
  }
}

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> handle_close() {
  QLOG_INFO(kTarget, "Receive close message");
  auto& n = common::neighbours();
  n.fix_key_down_timeout_at_exit();
  if (is_server_process()) (void)n.privacy_mode_turn_off_current(0, common::PrivacyOff::off_by_peer);
  if (no_role_argument()) {
    std::error_code ec;
    std::filesystem::remove(ipc::socket_path(""), ec);
    auto first = pause(std::chrono::milliseconds(1500));
    co_await std::move(first);
    const std::string open = ipc::layout().path("/usr/bin/open").string();
    const std::vector<std::string> args{"-n", "/Applications/" + qor_common::config::app_name() + ".app"};
    (void)n.command_runner().spawn_detached(open, args);
    auto second = pause(std::chrono::milliseconds(300));
    co_await std::move(second);
    n.terminate_app();
  }
  n.exit_process(-1);
}

}  // namespace

qor_common::Status codec_info_json(std::string& out, std::string_view member,
                                   const std::vector<hwcodec::CodecInfo>& codecs) {
  auto list = zorlap::common::hwcodec::codec_info_json_value(codecs);
  if (!list) return list.error();
  qor_common::json::write_string(out, member);
  out += ':';
  out += qor_common::json::write(*list);
  return {};
}

qor_common::Result<std::string> hwcodec_config_json(const hwcodec::HwCodecConfig& config) {
  auto tree = zorlap::common::hwcodec::hwcodec_config_json_value(config);
  if (!tree) return tree.error();
  return qor_common::Result<std::string>(boost::system::in_place_value, qor_common::json::write(*tree));
}

asio::awaitable<void> handle(Data message, Connection& conn) {
  if (std::holds_alternative<data::Close>(message)) {
    auto closing = handle_close();
    co_await std::move(closing);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  Outcome out = serve(message, executor);
  if (out.reply) {
    auto sending = send_reply(conn, std::move(*out.reply), std::source_location::current());
    co_await std::move(sending);
  } else if (out.written_reply) {
    auto sending = send_written_reply(conn, out.written_reply, std::source_location::current());
    co_await std::move(sending);
  }
  if (out.updated_after_reply) QLOG_INFO(kTarget, "{} updated", *out.updated_after_reply);
  out.effects.run();
}

bool is_direct_connection() { return !Config::get_socks().has_value() && Config::get_option("allow-websocket") != "Y"; }

std::string key_fingerprint(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 2 == 0) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

qor_common::Status spawn_latency_probe_thread() {
  return platform::macos::start_detached_thread("latency-probe",
                                                [] { common::neighbours().run_latency_test_blocking(); });
}

}  // namespace libvexaloom::service

/*
 * Answers the requests that arrive over an IPC connection and carries out what they ask. `handle`
 * sends a configuration query to a small coroutine of its own and everything else to
 * `handle_request`, where the message's type selects a `serve` overload. A `serve` function cannot
 * suspend: it reads or changes the stores and leaves the answer and any later steps in an Outcome.
 * The coroutine then sends the reply, runs the pending effects and returns the verdict on the
 * connection. Close leaves this path and goes on to end the process.
 */
#include "service/handler.hpp"

#include "common/custom_client.hpp"
#include "common/nat_test.hpp"
#include "common/probes.hpp"
#include "hwcodec/hwcodec.hpp"
#include "ipc/process_state.hpp"
#include "ipc/ipc_fs/socket_dir.hpp"
#include "platform/macos/macos.hpp"
#include "platform/process.hpp"
#include "privacy_mode/privacy_mode.hpp"
#include "qor_common/config/config.hpp"
#include "qor_common/log.hpp"
#include "qor_common/password_security.hpp"
#include "qor_common/utf8.hpp"
#include "rendezvous_mediator/rendezvous_mediator.hpp"
#include "server/audio_service.hpp"
#include "server/connection.hpp"
#include "server/input_service.hpp"
#include "service/side_effects.hpp"
#include "service/sync_config_answer.hpp"
#include "sync/feature_flag.hpp"
#include "sync/switch_grant.hpp"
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
#include <concepts>
#include <source_location>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace libvexaloom::service {
namespace {

namespace asio = boost::asio;
using ipc::click_time;
using ipc::Connection;
using ipc::deploy_flag;
using ipc::is_server_process;
using ipc::mouse_move_time;
using ipc::no_role_argument;
using ipc::Verdict;
using ipc::wire::Data;
namespace data = ipc::wire::data;
using qor_common::config::Config;
using qor_common::config::Config2;
namespace conn_book = server::connection;

// The dispatcher logs under the target it has always had, from when it was part of ipc.
constexpr std::string_view kTarget = "libvexaloom::ipc";

// A path that is not valid UTF-8 becomes empty text, so its label in the answer stands with
// nothing after it.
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

// The search starts from the first entry and not from 0, so negative values survive: latencies of
// -1 and -1 give -1. Only an empty table gives 0.
std::int64_t max_server_latency() {
  auto latencies = Config::get_server_latencies();
  if (latencies.empty()) return 0;
  std::int64_t best = latencies.begin()->second;
  for (const auto& [server, us] : latencies) best = std::max(best, us);
  return best;
}

std::string yes_no(bool b) { return b ? "Y" : "N"; }

// An absent result covers an unknown name as well as a known one that has no value to show now,
// such as the fingerprint before the key is confirmed. The asker cannot tell these apart.
std::optional<std::string> config_query(const std::string& name) {
  if (name == "id") return Config::get_id();
  if (name == "salt") return Config::get_salt();
  if (name == "hide_cm") {
    if (sync::feature_flag() || common::is_custom_client())
      return std::string(qor_common::password_security::hide_cm() ? "true" : "false");
    return std::nullopt;
  }
  if (name == "unlock-pin") return Config::get_unlock_pin();
  if (name == "fingerprint") {
    if (!Config::get_key_confirmed()) return std::nullopt;
    return key_fingerprint(Config::get_key_pair().second);
  }
  if (name == "trusted-devices") return Config::get_trusted_devices_json();
  if (name == "voice-call-input") return server::audio_service::voice_call_input();
  // The current server comes first and the whole list follows, so server a with the list a, b
  // gives "a,a,b".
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
  // Moving from an optional leaves it engaged with a moved-from value. The resets are what disarm
  // the source; without them its destructor would run the effects a second time.
  PendingEffects(PendingEffects&& o) noexcept
      : snapshot_(std::move(o.snapshot_)), nat_previous_(o.nat_previous_), deps_(o.deps_) {
    o.snapshot_.reset();
    o.nat_previous_.reset();
  }
  PendingEffects& operator=(PendingEffects&&) = delete;
  ~PendingEffects() { run(); }

  // Only the address of `deps` is kept, so it must stay valid until the effects have run, which
  // may be as late as the destructor.
  void arm(WatchedOptions snapshot, std::optional<bool> nat_previous, const HandlerDeps& deps) {
    snapshot_ = std::move(snapshot);
    nat_previous_ = nat_previous;
    deps_ = &deps;
  }
  // The snapshot is taken out before anything is started, so a later call, the destructor's
  // included, finds nothing to do. The NAT test is considered only when a previous connection
  // state was given to `arm`, and it comes before the option side effects.
  void run() {
    if (!snapshot_) return;
    WatchedOptions s = std::move(*snapshot_);
    snapshot_.reset();
    if (nat_previous_) deps_->probes->maybe_start_nat_test(*nat_previous_);
    nat_previous_.reset();
    apply_option_side_effects(std::move(s), *deps_->tls_cache);
  }

 private:
  std::optional<WatchedOptions> snapshot_;
  std::optional<bool> nat_previous_;
  const HandlerDeps* deps_ = nullptr;
};

// What a request kind's function leaves for the coroutine: the answer and the steps after it.
struct Outcome {
  // Left unset when the request has no answer; then nothing is sent.
  std::optional<Data> reply;
  PendingEffects effects;
  // The name to log as updated once the reply has been sent.
  std::optional<std::string> updated_after_reply;
  // Set: the connection ends, for this reason.
  std::optional<std::string> close_reason;
  // Close: the process is to end.
  bool close_process = false;
};

// What a request kind's function may use besides the stores every handler reaches, and where it
// leaves its outcome.
struct Context {
  // The references are good for the duration of the `serve` call. Work that outlives it must copy
  // what it needs, as the switch-grant task does.
  const HandlerDeps& deps;
  const asio::any_io_executor& executor;
  Outcome& out;

  void answer(Data reply) { out.reply.emplace(std::move(reply)); }
};

// ---- one function per request kind, in the order of the message variants

void serve(data::SystemInfo&, Context& cx) {
  return cx.answer(data::SystemInfo{"log_path: " + path_text(Config::log_path()) +
                                    ", config: " + path_text(Config::file_path("")) +
                                    ", username: " + platform::macos::current_user_name()});
}

void serve(data::ClickTime&, Context& cx) { return cx.answer(data::ClickTime{click_time().load()}); }

void serve(data::MouseMoveTime&, Context& cx) { return cx.answer(data::MouseMoveTime{mouse_move_time().load()}); }

void serve(data::Close&, Context& cx) {
  // Only marks the request: ending the process needs timed waits, which `handle_close` can do and
  // this function cannot.
  cx.out.close_process = true;
  return;
}

void serve(data::OnlineStatus&, Context& cx) {
  return cx.answer(data::OnlineStatus{std::pair{max_server_latency(), Config::get_key_confirmed()}});
}

// A query answers the value; a write of a known name changes it, answering only a permanent
// password (with whether it was taken).
void serve(data::Config& m, Context& cx) {
  auto& [name, value] = m.value;
  // Without a value the message is a query. The answer repeats the name, also when the value is
  // absent.
  if (!value) return cx.answer(data::Config{{name, config_query(name)}});
  if (name == "id") {
    if (value->empty()) {
      QLOG_WARN(kTarget, "Ignoring empty id write over IPC");
      return;
    }
    // The confirmation is withdrawn before the new id is stored, so the new id never stands beside
    // the confirmation given for the old one. The empty id is turned away above, before either
    // step.
    Config::set_key_confirmed(false);
    Config::set_id(*value);
  } else if (name == "salt") {
    Config::set_salt(*value);
  } else if (name == "unlock-pin") {
    Config::set_unlock_pin(*value);
  } else if (name == "voice-call-input") {
    server::audio_service::set_voice_call_input_device(*value, true);
  } else if (name == "temporary-password") {
    // The written text is not used; a write to this name only asks for the password to be updated.
    qor_common::password_security::update_temporary_password();
  } else if (name == "permanent-password") {
    // Stays false when changes are disabled or the password is not taken, and the answer is then
    // "N". This branch returns before the shared log line below, since its record is written only
    // after the reply and only on success.
    bool ok = false;
    if (Config::is_disable_change_permanent_password()) {
      QLOG_WARN(kTarget, "Changing permanent password is disabled");
    } else {
      ok = Config::set_permanent_password(*value);
    }
    cx.out.reply = Data(data::Config{{name, yes_no(ok)}});
    if (ok) cx.out.updated_after_reply = name;
    return;
  } else {
    // An unknown name changes nothing, is not logged and gets no answer.
    return;
  }
  QLOG_INFO(kTarget, "{} updated", name);
  return;
}

void serve(data::Options& m, Context& cx) {
  if (!m.value) return cx.answer(data::Options{Config::get_options()});
  // The snapshot and the connection state must be read before set_options, because afterwards the
  // old values are gone and the effects would be handed the new ones.
  WatchedOptions snapshot = snapshot_watched_options();
  const bool previous_direct = common::connections_direct();
  // This has to come before the map is moved into the store, as it reads the new value from that
  // map.
  if (auto it = m.value->find("privacy-mode-impl-key"); it != m.value->end()) {
    cx.deps.privacy_mode->switch_impl(it->second);
  }
  Config::set_options(std::move(*m.value));
  // An Options message without a value acknowledges the write. The effects armed next wait until
  // it has been sent.
  cx.answer(data::Options{});
  cx.out.effects.arm(std::move(snapshot), previous_direct, cx.deps);
  return;
}

void serve(data::NatType&, Context& cx) { return cx.answer(data::NatType{Config::get_nat_type()}); }

// A message that carries a key is ignored. A query is answered in either case, with no key pair
// while the key is unconfirmed.
void serve(data::ConfirmedKey& m, Context& cx) {
  if (m.value) return;
  data::ConfirmedKey reply;
  if (Config::get_key_confirmed()) reply.value = Config::get_key_pair();
  return cx.answer(std::move(reply));
}

// A write gets no answer, so its follow-up steps run here at once and not as pending effects. The
// previous state is read first, for the NAT test at the end.
void serve(data::Socks& m, Context& cx) {
  if (!m.value) return cx.answer(data::Socks{Config::get_socks()});
  const bool previous_direct = common::connections_direct();
  // An empty proxy address means no proxy: the whole setting is cleared and nothing is stored with
  // a blank address.
  if (m.value->proxy.empty()) {
    Config::set_socks(std::nullopt);
  } else {
    Config::set_socks(std::move(*m.value));
  }
  // Requested after the setting is stored, so whoever reacts to the flags finds the new proxy in
  // place.
  rendezvous_mediator::restart();
  QLOG_INFO(kTarget, "socks updated");
  cx.deps.probes->maybe_start_nat_test(previous_direct);
  return;
}

// A query (no payload) never comes here: `handle` answers it before the choice of function.
void serve(data::SyncConfig& m, Context& cx) {
  if (!m.value) return;
  // Taken before both stores are replaced, for the same reason as with Options. No previous
  // connection state is passed to `arm`, so this request starts no NAT test.
  WatchedOptions snapshot = snapshot_watched_options();
  Config::set(std::move(m.value->first));
  Config2::set(std::move(m.value->second));
  cx.out.reply = Data(data::SyncConfig{});
  cx.out.effects.arm(std::move(snapshot), std::nullopt, cx.deps);
  return;
}

void serve(data::TestRendezvousServer&, Context& cx) {
  // Success is silent. If the thread cannot be started, the connection is closed with the error as
  // its reason.
  if (auto started = common::spawn_latency_probe_thread(*cx.deps.probes); !started) {
    cx.out.close_reason = "failed to start the latency thread: " + started.error().message;
  }
  return;
}

void serve(data::Deployed&, Context&) {
  deploy_flag().exchange(false);
  rendezvous_mediator::restart();
  return;
}

// The code is taken by value because the task outlives the request that started it. The grant is
// held by pointer and must live until the registration ends.
asio::awaitable<void> register_switch_grant_task(sync::SwitchGrant* grant, std::string code) {
  auto registration = grant->register_switch_grant(std::move(code));
  co_await std::move(registration);
  co_return;
}

void serve(data::SwitchSidesRequest& m, Context& cx) {
  const auto uuid = conn_book::new_uuid_v4();
  // The uuid is recorded before the registration is started and before the answer goes out, so
  // neither can be ahead of the entry.
  conn_book::insert_switch_sides_uuid(m.value, uuid);
  const std::string text = conn_book::uuid_text(uuid);
  // The task is detached: the answer does not wait for the registration, and its outcome does not
  // change the answer.
  asio::co_spawn(cx.executor, register_switch_grant_task(cx.deps.switch_grant, text), asio::detached);
  return cx.answer(data::SwitchSidesRequest{text});
}

void serve(data::SwitchSidesUuid& m, Context& cx) {
  auto& [text, peer_id, mode, result] = m.value;
  // A message that already has a result is itself an answer and is dropped. Several kinds below
  // treat a filled value the same way.
  if (result) return;
  bool accepted = false;
  // Text that is no uuid is answered with false and never reaches the table, so it neither prunes
  // nor uses up an entry.
  if (auto uuid = conn_book::parse_uuid(text)) {
    const auto book_mode =
        mode == ipc::wire::SwitchSidesUuidMode::Consume ? conn_book::UuidMode::consume : conn_book::UuidMode::check;
    accepted = conn_book::check_switch_sides_uuid(*uuid, book_mode, peer_id);
  }
  data::SwitchSidesUuid reply;
  reply.value = {text, peer_id, mode, accepted};
  return cx.answer(std::move(reply));
}

void serve(data::CheckHwcodec&, Context& cx) {
  cx.deps.hwcodec->start_check();
  return;
}

void serve(data::VideoConnCount& m, Context& cx) {
  if (m.value) return;
  return cx.answer(data::VideoConnCount{conn_book::video_conn_count()});
}

void serve(data::WaylandScreencastRestoreToken& m, Context& cx) {
  auto& [key, op] = m.value;
  // "get" answers the stored token and "clear" empties it and answers an empty one. Any other
  // operation ends without an answer.
  if (op == "get") {
    return cx.answer(data::WaylandScreencastRestoreToken{{key, ui_interface::get_local_option_with_defaults(key)}});
  }
  if (op == "clear") {
    ui_interface::set_local_option(key, "");
    return cx.answer(data::WaylandScreencastRestoreToken{{key, std::string()}});
  }
  return;
}

void serve(data::HwCodecConfig& m, Context& cx) {
  if (m.value) {
    cx.deps.hwcodec->set_config(std::move(*m.value));
    return;
  }
  data::HwCodecConfig reply;
  // The answer tells two cases apart: no value when there is no configuration, an empty string
  // when there is one but it could not be turned into JSON.
  if (auto config = cx.deps.hwcodec->get_config()) {
    auto json = hwcodec::hwcodec_config_json(*config);
    reply.value = json ? std::move(*json) : std::string();
  }
  return cx.answer(std::move(reply));
}

void serve(data::RemoveTrustedDevices& m, Context&) {
  Config::remove_trusted_devices(m.value);
  return;
}

void serve(data::ClearTrustedDevices&, Context&) {
  Config::set_trusted_devices({});
  return;
}

void serve(data::ControllingSessionCount& m, Context&) {
  conn_book::controlling_session_count().exchange(m.value);
  return;
}

void serve(data::SocksWs& m, Context& cx) {
  if (m.value) return;
  data::SocksWs reply;
  reply.value = std::pair{Config::get_socks(), Config::get_option("allow-websocket")};
  return cx.answer(std::move(reply));
}

void serve(data::HasNoActiveConns& m, Context& cx) {
  if (m.value) return;
  return cx.answer(data::HasNoActiveConns{conn_book::has_no_active_conns()});
}

void serve(data::ControlPermissionsRemoteModify&, Context& cx) {
  return cx.answer(data::ControlPermissionsRemoteModify{conn_book::control_permissions_remote_modify()});
}

// ---- the choice of function

template <class... T>
struct KindList {
  // An `or` over all listed types, which is false for an empty list.
  template <class U>
  static constexpr bool has = (std::is_same_v<U, T> || ...);
};

// The kinds the handler discards without an answer: the session processes' own messages.
using Ignored =
    KindList<data::Login, data::ChatMessage, data::SwitchPermission, data::Authorize, data::UserSid, data::RawMessage,
             data::FS, data::Test, data::ClipboardFileEnabled, data::PrivacyModeState, data::Keyboard,
             data::KeyboardResponse, data::Mouse, data::Control, data::Theme, data::Language, data::Empty,
             data::Disconnected, data::DataPortableService, data::SwitchSidesBack, data::UrlLink,
             data::VoiceCallIncoming, data::StartVoiceCall, data::VoiceCallResponse, data::CloseVoiceCall,
             data::FileTransferLog, data::CmErr, data::ReadJobInitResult, data::FileBlockFromCM, data::FileReadDone,
             data::FileReadError, data::FileDigestFromCM, data::AllFilesResult, data::InstallOption, data::Whiteboard>;

template <class T>
concept Served = requires(T& m, Context& cx) {
  { serve(m, cx) } -> std::same_as<void>;
};

// Carries out the request up to its answer.
void serve_message(Data& message, Context& cx) {
  std::visit(
      [&cx](auto& m) {
        using T = std::remove_cvref_t<decltype(m)>;
        // This holds the dispatch complete: a kind added to the message variant does not compile
        // until it has a `serve` overload or a place in Ignored, and having both fails too.
        static_assert(Served<T> != Ignored::has<T>, "a kind is either served or listed as ignored, never both");
        if constexpr (!Ignored::has<T>) serve(m, cx);
      },
      message);
}

// The location is a parameter so that the record names the place that sent the reply and not this
// helper.
void log_send_failure(const qor_common::Status& sent, std::source_location at) {
  QLOG_DEBUG(kTarget, "{}, {}:{}:{}:{}", sent.error().message, kTarget, at.file_name(), at.line(), at.column());
}

// The reply is held by value in this coroutine for as long as the send runs. A failed send is only
// logged here, and the caller carries on with its later steps.
asio::awaitable<void> send_reply(Connection& conn, Data reply, std::source_location at) {
  auto sending = conn.send(reply);
  qor_common::Status sent = co_await std::move(sending);
  if (!sent) log_send_failure(sent, at);
}

// The answer to a configuration query: the kept parts of the answer, copied once into the frame.
// A coroutine of its own, small and with nothing else to do, so that a query, the bulk of what the
// service is asked, costs little more than its reply.
asio::awaitable<Verdict> answer_config_query(Connection* conn) {
  const SyncConfigAnswer answer = sync_config_answer();
  // The parts are views into `answer`, which therefore has to stay alive in this frame beside
  // them.
  const std::array<std::string_view, 2> parts{answer.head, answer.tail};
  // Awaited at once: the parts are copied before anything else runs on this thread.
  auto sending = conn->send_parts(parts);
  const qor_common::Status sent = co_await std::move(sending);
  if (!sent) log_send_failure(sent, std::source_location::current());
  co_return Verdict::keep();
}

// Waits on a timer and suspends only this coroutine, so other work on the same executor goes on
// meanwhile.
asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Ends the process in a fixed order: keys still held are released, the server process turns
// privacy mode off, and a process without a role argument also starts the app anew. That last case
// first removes the socket file, waits 1500 ms, opens a new instance, waits 300 ms and asks the
// app to terminate. The exit at the end applies to every process.
asio::awaitable<void> handle_close(HandlerDeps deps) {
  QLOG_INFO(kTarget, "Receive close message");
  deps.input_service->fix_key_down_timeout_at_exit();
  if (is_server_process()) (void)deps.privacy_mode->turn_off_current(0, privacy_mode::PrivacyOff::off_by_peer);
  if (no_role_argument()) {
    std::error_code ec;
    // With the error code the call does not throw, so a socket file that is already gone or cannot
    // be removed does not stop the shutdown.
    std::filesystem::remove(ipc::socket_path(""), ec);
    auto first = pause(std::chrono::milliseconds(1500));
    co_await std::move(first);
    const std::string open = ipc::layout().path("/usr/bin/open").string();
    // The bundle installed on the real system, whatever root the programs are taken from.
    const std::vector<std::string> args{
        "-n", platform::system_layout().installed_app(qor_common::config::app_name()).string()};
    (void)deps.process->command_runner().spawn_detached(open, args);
    auto second = pause(std::chrono::milliseconds(300));
    co_await std::move(second);
    deps.process->terminate_app();
  }
  deps.process->exit_process(-1);
}

// Every request but the configuration query.
asio::awaitable<Verdict> handle_request(Data message, Connection* connection, const HandlerDeps* deps) {
  Connection& conn = *connection;
  auto executor = co_await asio::this_coro::executor;
  Outcome out;
  Context cx{*deps, executor, out};
  serve_message(message, cx);
  if (out.close_process) {
    auto closing = handle_close(*deps);
    co_await std::move(closing);
    // Reached only if exit_process returns; no reply is sent and no effects are pending for Close.
    co_return Verdict::keep();
  }
  if (out.reply) {
    // The reply is sent before the effects run, so the client does not wait for them. If this
    // coroutine is destroyed during the send, the destructor of `out` still runs them.
    auto sending = send_reply(conn, std::move(*out.reply), std::source_location::current());
    co_await std::move(sending);
  }
  if (out.updated_after_reply) QLOG_INFO(kTarget, "{} updated", *out.updated_after_reply);
  out.effects.run();
  // Checked last, so a reply and its effects are finished before the connection is told to close.
  if (out.close_reason) co_return Verdict::close(std::move(*out.close_reason));
  co_return Verdict::keep();
}

}  // namespace

// Not a coroutine itself: it picks one and returns it. The message is moved into the chosen task,
// while the connection and `deps` go in as pointers and must outlive it.
asio::awaitable<Verdict> handle(Data message, Connection& conn, const HandlerDeps* deps) {
  if (const auto* sync = std::get_if<data::SyncConfig>(&message); sync && !sync->value)
    return answer_config_query(&conn);
  return handle_request(std::move(message), &conn, deps);
}

ipc::Handler make_handler(HandlerDeps deps) {
  // The handler's copy of deps lives as long as the handler, so beyond every task it starts.
  return [deps](Data message, Connection& conn) { return handle(std::move(message), conn, &deps); };
}

// Two lowercase hex digits per byte with a space after every second byte: ab cd 01 as bytes gives
// "abcd 01". Empty input gives an empty string.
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

}  // namespace libvexaloom::service

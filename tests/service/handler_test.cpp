// The request dispatcher in-process: one message handled on one end of a connection pair, the
// answer read on the other.
#include "service/handler.hpp"

#include "dispatch_env.hpp"
#include "ipc/codec/encode.hpp"
#include "service/side_effects.hpp"
#include "qor_common/log.hpp"
#include "qor_common/password_security.hpp"
#include "qor_common/tls.hpp"
#include "rendezvous_mediator/rendezvous_mediator.hpp"
#include "server/audio_service.hpp"
#include "server/connection.hpp"
#include "ui_interface/ui_interface.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace libvexaloom::service {
namespace {

using namespace libvexaloom::ipc;
using namespace libvexaloom::ipc::wire;
using namespace libvexaloom::ipc::codec;

using qor_common::config::Config;
using qor_common::config::Config2;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Counts records whose whole text equals the given one, adding each comparison as 0 or 1. Tests
// use it where running a side effect twice would be as wrong as not running it.
std::size_t count_messages(const qor_common::log::CaptureLog& cap, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : cap.records()) n += r.message == text;
  return n;
}

// The same message type serves both directions: with a value it pushes the two records, without
// one it asks for them. The pair is moved in, so callers that still need a record pass a copy.
Data sync_push(Config c, Config2 c2) {
  data::SyncConfig m;
  m.value = std::pair{std::move(c), std::move(c2)};
  return Data(std::move(m));
}

class SyncConfigArm : public testing::DispatchEnv {};

TEST_F(SyncConfigArm, QueryAnswersBothRecords) {
  Config::set_id("123456789");
  Config::set_option("stop-service", "Y");
  // The raw form is used so that the answer can be compared byte for byte with the encoder's
  // output; decoding it first would hide differences in the text.
  const std::string body = exchange_raw(Data(data::SyncConfig{}));
  data::SyncConfig expected;
  expected.value = std::pair{Config::get(), Config2::get()};
  EXPECT_EQ(body, encode_data(Data(std::move(expected))));
  EXPECT_NE(body.find("\"123456789\""), std::string::npos);
  EXPECT_NE(body.find("\"stop-service\":\"Y\""), std::string::npos);
}

// The answer is kept between queries while neither record changes: every way of changing either
// record shows in the next answer, which is always the records' own text.
TEST_F(SyncConfigArm, QueryAfterEachKindOfChangeAnswersTheChange) {
  // Each query runs on a new connection pair, so an answer that is kept between queries cannot be
  // tied to one connection.
  const auto query = [this] { return exchange_raw(Data(data::SyncConfig{})); };
  // Encodes the records as they are at the moment of the call, giving a reference that does not
  // pass through the dispatcher.
  const auto records_text = [] {
    data::SyncConfig now;
    now.value = std::pair{Config::get(), Config2::get()};
    return encode_data(Data(std::move(now)));
  };
  // The changes run in this order on the same records, each on top of what the earlier ones left.
  // Every entry must really alter the text: a new one that sets a value already present would fail
  // the check that the answer differs.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"set_id", [] { Config::set_id("223456789"); }},
      {"set_key_confirmed", [] { Config::set_key_confirmed(true); }},
      {"set_salt", [] { Config::set_salt("fresh-salt"); }},
      {"set_permanent_password", [] { Config::set_permanent_password("Pa55word!x"); }},
      {"Config::set",
       [] {
         auto c = Config::get();
         c.keys_confirmed["rs.example.com"] = true;
         Config::set(std::move(c));
       }},
      {"set_option", [] { Config::set_option("stop-service", "Y"); }},
      {"set_nat_type", [] { Config::set_nat_type(2); }},
      {"set_unlock_pin", [] { Config::set_unlock_pin("4321"); }},
      {"Config2::set",
       [] {
         auto c2 = Config2::get();
         c2.rendezvous_server = "rs2.example.com";
         Config2::set(std::move(c2));
       }},
      {"with_exclusive",
       [] {
         // Returning false leaves the change out of the file, so this entry fails if the kept
         // answer is refreshed only when a record is saved.
         Config2::with_exclusive([](Config2& c2) {
           c2.serial += 1;
           return false;  // changed in memory only
         });
       }},
      {"sync push",
       [this] {
         // Here the change arrives through the dispatcher itself, so a push also has to make the
         // kept answer out of date. A failed assertion inside this lambda only leaves the lambda;
         // the comparisons after it still run.
         auto c2 = Config2::get();
         c2.options["audio-input"] = "mic";
         ASSERT_TRUE(exchange(sync_push(Config::get(), std::move(c2))));
       }},
  };
  std::string before = query();
  EXPECT_EQ(before, records_text());
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Repeats the query before changing anything, so that an answer is already being kept when the
    // change happens.
    EXPECT_EQ(query(), before);  // unchanged records: the same answer again
    change();
    const std::string after = query();
    EXPECT_NE(after, before);
    EXPECT_EQ(after, records_text());
    before = after;
  }
}

TEST_F(SyncConfigArm, UnchangedPushRewritesNoFileAndHasNoSideEffect) {
  // Both records are written first, so both files exist and have a time stamp that a rewrite would
  // move.
  Config::set_id("123456789");
  Config::set_option("audio-input", "mic");
  const auto f1 = Config::file_path(""), f2 = Config::file_path("2");
  ASSERT_TRUE(fs::exists(f1) && fs::exists(f2));
  // Stamps far in the past, so a rewrite within the same clock tick still shows.
  const auto old = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(f1, old);
  fs::last_write_time(f2, old);
  // Starts after the setup writes, so only what the push itself logs is counted.
  qor_common::log::CaptureLog cap;
  auto got = exchange(sync_push(Config::get(), Config2::get()));
  ASSERT_TRUE(got);
  auto* reply = std::get_if<data::SyncConfig>(&*got);
  ASSERT_TRUE(reply);
  // The reply to a push is the same message type with no value, which serves as a plain
  // acknowledgement.
  EXPECT_FALSE(reply->value);
  EXPECT_EQ(fs::last_write_time(f1), old);
  EXPECT_EQ(fs::last_write_time(f2), old);
  EXPECT_FALSE(cap.contains("server restart"));
  EXPECT_FALSE(cap.contains("restart the audio service"));
  EXPECT_TRUE(recorded_.calls().empty());
}

// A double that notes, when the TLS cache is reset, whether the answer already sits at the peer.
class ReplyWatcher : public libvexaloom::testing::RecordingTlsCache {
 public:
  using RecordingTlsCache::RecordingTlsCache;
  // Points at the fixture's descriptor and does not copy it, because exchange() sets that number
  // only once its sockets exist. A copy taken before the call would be -1.
  int* peer_fd = nullptr;
  // Stays empty if reset is never called, which keeps that case apart from false, a reset that
  // came before the reply.
  std::optional<bool> reply_was_there;
  void reset() override {
    pollfd p{*peer_fd, POLLIN, 0};
    // A timeout of zero makes this a look at the present state. Waiting here would block the
    // thread that runs the loop and could hide a reply sent too late.
    reply_was_there = ::poll(&p, 1, 0) == 1;
    RecordingTlsCache::reset();
  }
};

TEST_F(SyncConfigArm, ChangedRecordIsStoredAndAnsweredBeforeTheSideEffects) {
  ReplyWatcher watcher(recorded_);
  watcher.peer_fd = &client_fd_;
  // Must be set before exchange(), which hands the handler its own copy of the dependencies.
  deps_.tls_cache = &watcher;
  auto c2 = Config2::get();
  c2.options["allow-insecure-tls-fallback"] = "Y";
  c2.options["stop-service"] = "Y";
  qor_common::log::CaptureLog cap;
  auto got = exchange(sync_push(Config::get(), c2));
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<data::SyncConfig>(*got));
  EXPECT_EQ(Config2::get().options.at("allow-insecure-tls-fallback"), "Y");
  // Reads the record from disk again, so this fails if the push changed only the copy in memory.
  EXPECT_NE(qor_common::config::Config2::load().options.count("stop-service"), 0u);  // in the file too
  ASSERT_TRUE(watcher.reply_was_there);
  EXPECT_TRUE(*watcher.reply_was_there);
  // The watcher calls the base reset after its check, so the call is recorded as usual. Two
  // options changed in this push, yet the cache is reset once and the server restarted once.
  EXPECT_EQ(recorded_.calls_of("reset_tls").size(), 1u);
  EXPECT_EQ(count_messages(cap, "server restart"), 1u);
  EXPECT_TRUE(rendezvous_mediator::restart_flags().first && rendezvous_mediator::restart_flags().second);
}

TEST_F(SyncConfigArm, PeerGoneBeforeTheReplyStillStoresAndRunsSideEffectsOnce) {
  asio::io_context loop(1);
  Connection::Socket a(loop), b(loop);
  asio::local::connect_pair(a, b);
  // The peer is closed before the handler starts, so the reply has nowhere to go. Storing the
  // record and running the side effects must not depend on that write succeeding.
  b.close();
  Connection server(std::move(a));
  auto c2 = Config2::get();
  c2.options["audio-input"] = "usb-mic";
  qor_common::log::CaptureLog cap;
  // The handler is started directly, not through the fixture's helper, so the connection lives in
  // this function. It has to outlive the loop's run, because the handler holds a reference to it.
  asio::co_spawn(loop, handle(sync_push(Config::get(), c2), server, &deps_), asio::detached);
  loop.run();
  EXPECT_EQ(Config2::get().options.at("audio-input"), "usb-mic");
  EXPECT_EQ(count_messages(cap, "restart the audio service, freezing now..."), 1u);
  // The failed write is logged at debug level with where it was sent from, before the restart.
  std::size_t failed_at = 0, restart_at = 0, i = 0;
  for (const auto& r : cap.records()) {
    // Counting starts at 1, which leaves 0 to mean not found. If the restart line were missing,
    // the final comparison would fail too, as no position is below 0.
    ++i;
    if (r.level == qor_common::log::Level::debug && r.message.find(", libvexaloom::ipc:") != std::string::npos &&
        r.message.find("handler.cpp:") != std::string::npos)
      failed_at = i;
    if (r.message == "restart the audio service, freezing now...") restart_at = i;
  }
  EXPECT_NE(failed_at, 0u);
  EXPECT_LT(failed_at, restart_at);
}

// The loop is dropped while the reply waits for room; the side effects then run once, from the
// task's teardown. The pair is non-blocking, as every socket a Connection wraps must be: on a
// blocking one the reply's send would block the loop itself.
TEST_F(SyncConfigArm, TaskDroppedWhileTheReplyIsPendingRunsSideEffectsOnce) {
  // Declared outside the inner block so that it still records while the loop is destroyed, which
  // is when the side effects are expected.
  qor_common::log::CaptureLog cap;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  {
    asio::io_context loop(1);
    Connection::Socket a(loop, asio::local::stream_protocol(), fds[0]);
    // Fill the path to the peer, which never reads, so the reply cannot be written.
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // A small send buffer fills quickly. The loop sends until the socket refuses more, and the
    // flags turn a full buffer into an error return, with no wait and no signal. Without this the
    // reply would fit and the handler would finish normally.
    std::string junk(65536, 'x');
    while (::send(fds[0], junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {}
    auto c2 = Config2::get();
    c2.options["audio-input"] = "line-in";
    // The connection belongs to the task, as in the server, so dropping the loop drops both.
    asio::co_spawn(loop, run_and_close(sync_push(Config::get(), c2), std::make_unique<Connection>(std::move(a)), deps_),
                   asio::detached);
    // A plain run would never return, because the reply waits for room that the peer never makes.
    // The limited run gives the handler time to store the record and reach that wait.
    loop.run_for(100ms);
    EXPECT_EQ(Config2::get().options.at("audio-input"), "line-in");
    // The record is already stored while the side effects are still held back, which shows that
    // they wait for the reply attempt to end.
    EXPECT_EQ(count_messages(cap, "restart the audio service, freezing now..."), 0u);
  }
  // Leaving the block destroys the loop and with it the suspended task. The count moves from 0 to
  // 1 here, so the teardown runs the side effects, and runs them once.
  EXPECT_EQ(count_messages(cap, "restart the audio service, freezing now..."), 1u);
  ::close(fds[1]);
}

// ---- the arms that reach the configuration store

class StoreArms : public testing::DispatchEnv {
 protected:
  // The base setup comes first because it resets the option layers and main records. The trusted
  // devices and local options are also held in memory across tests, so they are cleared here as
  // well; teardown goes in the opposite order.
  void SetUp() override {
    DispatchEnv::SetUp();
    Config::reset_trusted_devices_cache_for_testing();
    qor_common::config::LocalConfig::reset_for_testing();
  }
  void TearDown() override {
    qor_common::config::LocalConfig::reset_for_testing();
    DispatchEnv::TearDown();
  }
  // A name without a value is a read request. The result is empty when there is no reply, when it
  // has another type or name, and when it carries no value, so an empty result alone does not say
  // which of these happened.
  std::optional<std::string> read(const std::string& name) {
    auto got = exchange(Data(data::Config{{name, std::nullopt}}));
    if (!got) return std::nullopt;
    auto* c = std::get_if<data::Config>(&*got);
    if (!c || c->value.first != name) return std::nullopt;
    return c->value.second;
  }
  // Returns the reply undecoded, since for most settings the point is that there is none. Each
  // call uses its own connection, so a later read cannot depend on state left in an earlier one.
  std::optional<Data> write(const std::string& name, const std::string& value) {
    return exchange(Data(data::Config{{name, value}}));
  }
};

TEST_F(StoreArms, WrittenValuesAreWhatTheStoreThenAnswers) {
  struct Row {
    std::string name, value;
  };
  for (const Row& row : {Row{"unlock-pin", "4711"}, Row{"salt", "pepper01"}}) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(write(row.name, row.value));  // no answer to these writes
    EXPECT_EQ(read(row.name), row.value);
  }
  // After the reload the pin is asked for through the dispatcher again, while the salt is looked
  // up directly in the record, without the dispatcher.
  qor_common::config::detail::reload_config2_for_test();  // kept in the file, not only in memory
  EXPECT_EQ(read("unlock-pin"), "4711");
  EXPECT_EQ(Config::get().salt, "pepper01");
}

TEST_F(StoreArms, PermanentPasswordAnswersAndFlagsAreYesOrNo) {
  EXPECT_EQ(read("permanent-password-set"), "N");
  EXPECT_EQ(read("permanent-password-is-preset"), "N");
  qor_common::log::CaptureLog cap;
  // Unlike the pin and salt writes, this one is answered: the reply repeats the name with "Y" in
  // place of the password, so the sender learns the outcome without the secret coming back.
  auto got = write("permanent-password", "Secret-1234");
  ASSERT_TRUE(got);
  auto* reply = std::get_if<data::Config>(&*got);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, (std::pair<std::string, std::optional<std::string>>{"permanent-password", "Y"}));
  EXPECT_TRUE(cap.contains("permanent-password updated"));
  EXPECT_EQ(read("permanent-password-set"), "Y");
  auto [storage, salt] = Config::get_permanent_password_storage_and_salt();
  EXPECT_FALSE(storage.empty());
  EXPECT_EQ(storage.find("Secret-1234"), std::string::npos);  // stored hashed, never as sent
  // The two parts travel as one string with a newline between them, so whoever reads it has to
  // split at that newline.
  EXPECT_EQ(read("permanent-password-storage-and-salt"), storage + "\n" + salt);
}

TEST_F(StoreArms, TemporaryPasswordWriteGeneratesAFreshOneIgnoringTheValue) {
  const std::string before = qor_common::password_security::temporary_password();
  // The write acts only as a request for a new password. Its value is dropped, so a peer cannot
  // choose the password, and no reply is sent; the new one has to be read separately.
  EXPECT_FALSE(write("temporary-password", "chosen-by-peer"));
  const auto now = read("temporary-password");
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, qor_common::password_security::temporary_password());
  EXPECT_NE(*now, "chosen-by-peer");
  EXPECT_FALSE(now->empty());
  EXPECT_NE(*now, before);
}

TEST_F(StoreArms, TrustedDevicesAreRemovedByIdAndCleared) {
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  using qor_common::config::TrustedDevice;
  Config::set_trusted_devices({TrustedDevice{{1, 2}, now_ms, "111", "a", "Linux"},
                               TrustedDevice{{3, 4}, now_ms, "222", "b", "Mac OS"},
                               TrustedDevice{{5, 6}, now_ms, "333", "c", "Windows"}});
  // Removal matches the byte sequence in the first field, not the textual id. {1, 2} and {5, 6}
  // take out "111" and "333", and {9, 9} matches nothing and is ignored, which leaves "222".
  EXPECT_FALSE(exchange(Data(data::RemoveTrustedDevices{{{1, 2}, {5, 6}, {9, 9}}})));
  auto left = Config::get_trusted_devices();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "222");
  EXPECT_EQ(read("trusted-devices"), Config::get_trusted_devices_json());
  EXPECT_NE(read("trusted-devices")->find("222"), std::string::npos);
  EXPECT_FALSE(exchange(Data(data::ClearTrustedDevices{})));
  EXPECT_TRUE(Config::get_trusted_devices().empty());
}

TEST_F(StoreArms, ScreencastTokenReadsAndClearsTheLocalOption) {
  qor_common::config::LocalConfig::set_option("wayland-restore-token", "tok-1");
  // The second part of the pair is a command in the request and the token in the reply. "get"
  // returns the stored token, and "clear" empties it and answers with the empty result.
  auto got = exchange(Data(data::WaylandScreencastRestoreToken{{"wayland-restore-token", "get"}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<data::WaylandScreencastRestoreToken>(*got).value.second, "tok-1");
  got = exchange(Data(data::WaylandScreencastRestoreToken{{"wayland-restore-token", "clear"}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<data::WaylandScreencastRestoreToken>(*got).value.second, "");
  EXPECT_EQ(qor_common::config::LocalConfig::get_option("wayland-restore-token"), "");
  // Drops the local options held in memory, so the next read shows that the cleared token does not
  // come back from the file.
  qor_common::config::LocalConfig::reset_for_testing();
  EXPECT_EQ(qor_common::config::LocalConfig::get_option("wayland-restore-token"), "");  // in the file too
}

// The real TLS cache is emptied on a changed fallback option only.
TEST_F(StoreArms, TlsCacheIsEmptiedOnlyWhenTheFallbackOptionChanges) {
  // Replaces the recording double with the real cache for this test only. That cache is outside
  // the fixture's reset, so it is emptied before the test puts its one entry in.
  deps_.tls_cache = production_deps().tls_cache;
  namespace tls = qor_common::tls;
  tls::reset_tls_type_cache();
  tls::upsert_tls_cache("https://relay.example:21118/x", tls::TlsType::builtin_tls, false);
  auto c2 = Config2::get();
  c2.options["audio-input"] = "mic";
  ASSERT_TRUE(exchange(sync_push(Config::get(), c2)));
  EXPECT_EQ(tls::get_cached_tls_type("https://relay.example:21118/x"), tls::TlsType::builtin_tls);
  // The same copy is changed further, so it still holds the audio option already stored. The
  // fallback option is then the only difference in this second push, and the emptied cache can be
  // put down to it alone.
  c2.options["allow-insecure-tls-fallback"] = "Y";
  ASSERT_TRUE(exchange(sync_push(Config::get(), c2)));
  EXPECT_FALSE(tls::get_cached_tls_type("https://relay.example:21118/x"));
  EXPECT_FALSE(tls::get_cached_accept_invalid_cert("https://relay.example:21118/x", "Y"));
}

}  // namespace
}  // namespace libvexaloom::service

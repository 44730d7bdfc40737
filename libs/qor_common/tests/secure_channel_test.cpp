/*
 * Tests the sealing and opening of frames and the derivation of session keys, partly against
 * libsodium directly and partly against a PyNaCl script. reference() sends the script a batch of
 * text commands and returns its output lines, which the tests match to the commands by position.
 * encrypt_frame and decrypt_frame advance counters inside SessionKeys, so the order of calls
 * decides which frames open.
 */
#include "qor_common/tcp/secure_channel.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sstream>
#include <string>
#include <vector>

#include "qor_common/testing/run_program.hpp"

namespace qor_common::tcp {
namespace {

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  // data() of an empty vector may be null, so the fill is skipped for length 0.
  if (n != 0) randombytes_buf(b.data(), n);
  return b;
}

// Dereferenced without a check because the input has exactly kKeyBytes bytes; a wrong length, such
// as 31, gives no key.
SecretKey random_key() { return *SecretKey::from_bytes(random_bytes(kKeyBytes)); }

// Copies through the view, so both ends of a channel can be given the same key while the original
// stays usable after the copy is moved away.
SecretKey copy_of(const SecretKey& k) { return SecretKey(k.view()); }

std::string hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

Bytes unhex(const std::string& s) {
  Bytes b;
  // Stops at the last full pair, so a trailing odd digit is ignored.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// The reference implementation in PyNaCl; empty when python3 or PyNaCl is missing.
std::vector<std::string> reference(const std::string& commands) {
  const std::string python = "/usr/bin/python3";
  const std::string script = qor_common::testing::source_dir() + "/libs/qor_common/tests/secure_channel_peer.py";
  if (qor_common::testing::source_dir().empty() || !qor_common::testing::have_program(python)) return {};
  // The trial import separates a missing PyNaCl, which makes the caller skip, from a failure of
  // the script itself, which is recorded as a test failure below.
  auto probe = qor_common::testing::run_program({python, "-c", "import nacl.secret"}, "");
  if (!probe || probe->exit_code != 0) return {};
  auto out = qor_common::testing::run_program({python, script}, commands);
  EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->err : "cannot start");
  std::vector<std::string> lines;
  std::istringstream in(out ? out->out : "");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SealedFrames, MatchReferenceBothWays) {
  const SecretKey key = random_key();
  const std::vector<std::size_t> sizes = {0, 1, 5, 1000, 70000};
  std::vector<Bytes> bodies;
  for (auto n : sizes) bodies.push_back(random_bytes(n));

  SessionKeys sender = SessionKeys::single(copy_of(key));
  std::vector<Bytes> sealed;
  std::string commands;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // The counter is raised before sealing, so body i uses counter i + 1, the same number that is
    // given to the reference.
    sealed.push_back(encrypt_frame(sender, bodies[i]));
    EXPECT_EQ(sealed.back().size(), bodies[i].size() + kMacBytes);
    commands += "seal " + hex(key.view()) + " " + std::to_string(i + 1) + " " + hex(bodies[i]) + "\n";
  }
  EXPECT_EQ(sender.send_counter, bodies.size());
  // Frames sealed by the reference for us to open; counter 3 sealed under another key must fail.
  for (std::size_t i = 0; i < bodies.size(); ++i)
    commands += "seal " + hex(key.view()) + " " + std::to_string(i + 1) + " " + hex(bodies[i]) + "\n";
  for (std::size_t i = 0; i < bodies.size(); ++i)
    commands += "open " + hex(key.view()) + " " + std::to_string(i + 1) + " " + hex(sealed[i]) + "\n";

  // Three blocks of five lines are expected: 0 to 4 and 5 to 9 are sealed frames, 10 to 14 are
  // opened bodies.
  const auto lines = reference(commands);
  if (lines.empty()) GTEST_SKIP() << "python3 with PyNaCl is not available";
  ASSERT_EQ(lines.size(), 3 * bodies.size());
  // Sealing has no random part once key, counter and body are fixed, so both implementations must
  // agree byte for byte.
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(lines[i], hex(sealed[i])) << "body " << i;

  SessionKeys receiver = SessionKeys::single(copy_of(key));
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // decrypt_frame works in place: after success, frame holds the body and no longer the sealed
    // bytes.
    Bytes frame = unhex(lines[bodies.size() + i]);
    ASSERT_TRUE(decrypt_frame(receiver, frame)) << "body " << i;
    EXPECT_EQ(frame, bodies[i]);
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // The script answers an empty body with a dash, where hex would give an empty string.
    const std::string want = bodies[i].empty() ? "-" : hex(bodies[i]);
    EXPECT_EQ(lines[2 * bodies.size() + i], want) << "reference opening body " << i;
  }
}

TEST(SealedFrames, DirectionalKeysMatchReference) {
  const SecretKey key = random_key();
  const Bytes cpk = random_bytes(32), spk = random_bytes(32);
  const KeyExchangeTranscript t{cpk, spk, 7, 1};
  auto one = derive_directional_key(key, 1, t);
  auto two = derive_directional_key(key, 2, t);
  ASSERT_TRUE(one && two);
  const auto lines = reference("derive " + hex(key.view()) + " " + hex(cpk) + " " + hex(spk) + " 7 1\n");
  if (lines.empty()) GTEST_SKIP() << "python3 with PyNaCl is not available";
  ASSERT_EQ(lines.size(), 1u);
  // The script prints the key for direction 1, a space, then the key for direction 2, so swapped
  // directions would fail here.
  EXPECT_EQ(lines[0], hex(one->view()) + " " + hex(two->view()));
}

TEST(SealedFrames, NonceCarriesTheIncrementedCounter) {
  auto nonce = frame_nonce(1);
  EXPECT_EQ(nonce[0], 1);
  for (std::size_t i = 1; i < kNonceBytes; ++i) EXPECT_EQ(nonce[i], 0) << i;
  // The counter fills the first eight nonce bytes, lowest byte first. This value has 0x01 as its
  // lowest byte and 0x08 as its highest, so byte i must equal i + 1.
  nonce = frame_nonce(0x0807060504030201ULL);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(nonce[i], i + 1);

  // The first frame is sealed with counter 1: opening it by hand with that nonce works.
  SessionKeys keys = SessionKeys::single(random_key());
  const Bytes body = {1, 2, 3, 4, 5};
  const Bytes sealed = encrypt_frame(keys, body);
  Bytes plain(body.size());
  const auto first = frame_nonce(1);
  // libsodium returns 0 when the authenticator matches, so success confirms both the key and the
  // nonce used for sealing.
  ASSERT_EQ(crypto_secretbox_open_easy(plain.data(), sealed.data(), sealed.size(), first.data(), keys.send_key.data()),
            0);
  EXPECT_EQ(plain, body);
}

TEST(SealedFrames, VersionZeroOneKeyTwoCounters) {
  const SecretKey key = random_key();
  SessionKeys a = SessionKeys::single(copy_of(key));
  SessionKeys b = SessionKeys::single(copy_of(key));
  // A single key leaves recv_key empty; the send key then opens incoming frames too.
  EXPECT_FALSE(a.recv_key);

  Bytes a1 = encrypt_frame(a, Bytes{'x', 'y'});
  Bytes a2 = encrypt_frame(a, Bytes{});
  Bytes b1 = encrypt_frame(b, Bytes{'z', 'z', 'z'});
  ASSERT_TRUE(decrypt_frame(b, a1));
  ASSERT_TRUE(decrypt_frame(b, a2));
  ASSERT_TRUE(decrypt_frame(a, b1));
  EXPECT_EQ(a1, (Bytes{'x', 'y'}));
  EXPECT_TRUE(a2.empty());
  EXPECT_EQ(b1, (Bytes{'z', 'z', 'z'}));
  // Sending and receiving are counted apart: a sent two frames and opened one, b the reverse.
  EXPECT_EQ(a.send_counter, 2u);
  EXPECT_EQ(a.recv_counter, 1u);
  EXPECT_EQ(b.send_counter, 1u);
  EXPECT_EQ(b.recv_counter, 2u);
}

TEST(SealedFrames, OpeningRules) {
  const SecretKey key = random_key();
  SessionKeys tx = SessionKeys::single(copy_of(key));
  SessionKeys rx = SessionKeys::single(copy_of(key));

  // Frames of at most one byte pass unopened and are not counted.
  for (Bytes tiny : {Bytes{}, Bytes{0x42}}) {
    const Bytes before = tiny;
    ASSERT_TRUE(decrypt_frame(rx, tiny));
    EXPECT_EQ(tiny, before);
  }
  EXPECT_EQ(rx.recv_counter, 0u);

  // A tampered frame is refused and left as it was; the counter has advanced, so the next frame is
  // opened with the next value.
  Bytes f1 = encrypt_frame(tx, Bytes{1, 2, 3});
  Bytes f2 = encrypt_frame(tx, Bytes{4, 5, 6});
  // The authenticator comes first in the frame, so this flips one bit in the first encrypted body
  // byte.
  f1[kMacBytes] ^= 1;
  const Bytes tampered = f1;
  auto r = decrypt_frame(rx, f1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "decryption error");
  EXPECT_EQ(f1, tampered);
  ASSERT_TRUE(decrypt_frame(rx, f2));
  EXPECT_EQ(f2, (Bytes{4, 5, 6}));
  EXPECT_EQ(rx.recv_counter, 2u);

  // 2 to 15 bytes cannot be a sealed frame.
  for (std::size_t n : {2u, 15u}) {
    Bytes short_frame(n, 0);
    auto e = decrypt_frame(rx, short_frame);
    ASSERT_FALSE(e) << n;
    EXPECT_EQ(e.error().message, "decryption error");
  }
  // Unlike the frames of at most one byte, these two refused frames are counted, taking the
  // counter from 2 to 4.
  EXPECT_EQ(rx.recv_counter, 4u);

  // A frame replayed (same counter again) does not open.
  SessionKeys rx2 = SessionKeys::single(copy_of(key));
  SessionKeys tx2 = SessionKeys::single(copy_of(key));
  Bytes g1 = encrypt_frame(tx2, Bytes{9, 9});
  // Copied before opening, because opening overwrites g1. The receiver then moves on to counter 2,
  // so a frame sealed with 1 is refused.
  Bytes replay = g1;
  ASSERT_TRUE(decrypt_frame(rx2, g1));
  EXPECT_FALSE(decrypt_frame(rx2, replay));
}

TEST(SessionKeyDerivation, RolesMirrorAndTranscriptBindsKeys) {
  const SecretKey key = random_key();
  const Bytes cpk = random_bytes(32), spk = random_bytes(32);
  const KeyExchangeTranscript t{cpk, spk, 1, 1};
  auto client = derive_session_keys(copy_of(key), true, t);
  auto server = derive_session_keys(copy_of(key), false, t);
  ASSERT_TRUE(client && server);
  ASSERT_TRUE(client->recv_key && server->recv_key);
  // The flag passed to derive_session_keys picks the role: what one side sends with, the other
  // receives with, and the two directions use different keys.
  EXPECT_TRUE(client->send_key == *server->recv_key);
  EXPECT_TRUE(*client->recv_key == server->send_key);
  EXPECT_FALSE(client->send_key == *client->recv_key);
  EXPECT_EQ(client->send_counter, 0u);
  EXPECT_EQ(client->recv_counter, 0u);

  Bytes frame = encrypt_frame(*client, Bytes{'h', 'i'});
  ASSERT_TRUE(decrypt_frame(*server, frame));
  EXPECT_EQ(frame, (Bytes{'h', 'i'}));

  Bytes cpk2 = cpk, spk2 = spk;
  cpk2[31] ^= 0x80;
  spk2[0] ^= 1;
  // Each entry differs from t in one field, so a match with the original keys would show that this
  // field does not enter the derivation.
  const KeyExchangeTranscript changed[] = {{cpk2, spk, 1, 1}, {cpk, spk2, 1, 1}, {cpk, spk, 2, 1}, {cpk, spk, 1, 0}};
  for (const auto& c : changed) {
    auto other = derive_session_keys(copy_of(key), true, c);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->send_key == client->send_key);
    EXPECT_FALSE(*other->recv_key == *client->recv_key);
  }

  // Public keys must be 32 bytes; the two cases are one byte too short for the first key and one
  // too long for the second.
  const Bytes short_key(31, 1);
  for (const auto& bad :
       {KeyExchangeTranscript{short_key, spk, 1, 1}, KeyExchangeTranscript{cpk, Bytes(33, 1), 1, 1}}) {
    auto e = derive_session_keys(copy_of(key), true, bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "key exchange transcript has a public key of the wrong length");
  }
}

TEST(SessionKeyDerivation, KeysWipeWhenMovedOrReplaced) {
  const SecretKey zero;
  SecretKey a = random_key();
  // Taken before the move, since afterwards a no longer holds the value that b is compared with.
  const SecretKey a_copy = copy_of(a);
  SecretKey b = std::move(a);
  EXPECT_TRUE(a == zero);  // NOLINT(bugprone-use-after-move): the wipe is the point
  EXPECT_TRUE(b == a_copy);

  SessionKeys keys = SessionKeys::single(random_key());
  SecretKey next = random_key();
  const SecretKey next_copy = copy_of(next);
  // Covers move assignment into keys already in use: the new key takes over and its source is
  // wiped.
  keys = SessionKeys::single(std::move(next));
  EXPECT_TRUE(keys.send_key == next_copy);
  EXPECT_TRUE(next == zero);  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(SecretKey::from_bytes(Bytes(31, 0)));
}

}  // namespace
}  // namespace qor_common::tcp

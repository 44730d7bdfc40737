/*
 * Checks that the RendezvousMessage codec agrees with protoc and pins what it does with unusual or
 * malformed bytes. EveryArmAgreesWithProtoc turns text samples into reference bytes with protoc,
 * parses and rewrites them, then compares both forms. The other tests build messages by hand,
 * often through parse(), and compare fields or literal wire bytes, so they need protoc for no more
 * than one extra check. The tests share constants but no changing state, so their order does not
 * matter.
 */
#include "qor_common/rendezvous.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor_common/testing/run_program.hpp"

namespace qor_common::rendezvous {
namespace {

const std::string kProtoc = "/usr/bin/protoc";

// Given to protoc as its import root, which is why the schema file is named there without a
// directory.
std::string proto_dir() { return qor_common::testing::source_dir() + "/libs/qor_common/tests/data"; }

// protoc --encode / --decode against the schema file; none when protoc or the tree is missing.
std::optional<std::string> protoc(const std::string& mode, const std::string& input) {
  // A missing tool gives nullopt with no failure recorded, unlike a failed run below, so a machine
  // without protoc can still pass the other checks.
  if (qor_common::testing::source_dir().empty() || !qor_common::testing::have_program(kProtoc)) return std::nullopt;
  auto out = qor_common::testing::run_program(
      {kProtoc, "--" + mode + "=RendezvousMessage", "-I", proto_dir(), "rendezvous.proto"}, input);
  if (!out || out->exit_code != 0) {
    ADD_FAILURE() << "protoc " << mode << " failed: " << (out ? out->err : "cannot start");
    return std::nullopt;
  }
  return out->out;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Takes ints so that hex values such as 0xAA and characters such as 'a' can be mixed in one braced
// list; each is narrowed to one byte here.
Result<RendezvousMessage> parse(std::initializer_list<int> bytes) {
  Bytes b;
  for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
  return RendezvousMessage::parse_from_bytes(b);
}

// One message per arm with every field set (text format of the schema file).
const char* const kEveryArm[] = {
    R"(arm6 { f1: "héllo" f2: -7 })",
    R"(arm7 { f2: true })",
    R"(arm8 { f1: "a" f2: 1 f3: "b" f4: 2 f5: "c" f6: "d" f7: 3 f8: true f9: -4 f10: "\x00\xff" f11: "e" f12: "f" })",
    R"(arm9 { f1: "\x01" f2: "s" f3: 1 f4: 2 f5: true f6: 3 f7: "\x02" f8 { f1: -9000000000 } f9 { f1: "z" } f10: "t" })",
    R"(arm10 { f1: "\x01" f2: "a" f3: "b" f4: 4 f5: "c" f6: 6 f7: "\x07" f8: "d" })",
    R"(arm11 { f1: "\x01" f2: "\x02" f3: 3 f4: "x" f6: false f7: "y" f8: 8 f9: true f10: 10 f11: "\x0b" f12: "z" })",
    R"(arm12 { f1: "\x01" f2: "a" f3: "\x03" f4 { f1: 4 } f5 { f1: "five" } })",
    R"(arm13 { f1: "\x01" f2: "\x02" f3: "a" f4: "b" f5: "c" f6: "\x06" })",
    R"(configure_update { serial: 12 rendezvous_servers: "rs1" rendezvous_servers: "rs2:21116" })",
    R"(arm15 { f1: "a" f2: "\x02" f3: "\x03" f4: "b" f5: true })",
    R"(arm16 { f1: -1 f2: 2147483647 })",
    R"(arm17 { f1: "seventeen" })",
    R"(arm18 { f1: "a" f2: "b" f3: "\x03" f4: "c" f5: true f6: "d" f7: 7 f8: "e" f9 { f1: 9 } f10 { f1: "ten" } f11: "f" })",
    R"(arm19 { f1: "\x01" f2: "a" f3: "b" f5: "\x05" f6: "c" f7: "d" f9: 9 f10: "\x0a" f11: 11 f12: "e" })",
    R"(test_nat_request { serial: 3 })",
    R"(test_nat_response { port: 40001 cu { serial: 5 rendezvous_servers: "x" } })",
    R"(arm22 { f1: "1" f2: "2" f3: "3" f4: "4" f5: "5" f6: "6" f7: "7" })",
    R"(arm23 { f1: "a" f2: "b" f2: "c" })",
    R"(arm24 { f1: "\x18" })",
    R"(key_exchange { keys: "\x01\x02" keys: "" keys: "\x03" version: 4294967295 signed_params: "\xaa" })",
    R"(arm26 { f1: "twenty-six" })",
    R"(tcp_proxy_request { method: "POST" path: "/api/x?y=1" headers { name: "Content-Type" value: "application/json" } headers { name: "A" value: "" } body: "{}" })",
    R"(tcp_proxy_response { status: 200 headers { name: "X" value: "1" } body: "ok" error: "none" })",
    R"(arm29 { f1: "a" f2: "\x02" f3: "b" f4: "c" })",
};

TEST(RendezvousCodec, EveryArmAgreesWithProtoc) {
  if (qor_common::testing::source_dir().empty() || !qor_common::testing::have_program(kProtoc))
    GTEST_SKIP() << "protoc is not available";
  // Expected field numbers start at 6 and rise by one per sample, so kEveryArm must stay sorted by
  // field number without gaps: configure_update is the ninth entry and has to parse as field 14.
  std::uint32_t field = 6;
  for (const char* text : kEveryArm) {
    SCOPED_TRACE(text);
    auto wire = protoc("encode", text);
    ASSERT_TRUE(wire);
    auto msg = RendezvousMessage::parse_from_bytes(bytes_of(*wire));
    ASSERT_TRUE(msg) << msg.error().message;
    EXPECT_EQ(msg->arm_field(), field++);
    // The samples use fields of the schema, so an entry here would mean that a top-level field was
    // not recognised.
    EXPECT_TRUE(msg->unknown.empty());
    const Bytes again = msg->write_to_bytes();
    // protoc writes inner-union members in field order, we write them after the ordinary fields:
    // compare those two arms by what protoc reads back.
    if (msg->arm_field() != 11 && msg->arm_field() != 19) {
      EXPECT_EQ(text_of(again), *wire);
    }
    // Decoding both byte strings to text removes differences in field order, so this comparison
    // covers arms 11 and 19 as well.
    auto ours = protoc("decode", text_of(again));
    auto theirs = protoc("decode", *wire);
    ASSERT_TRUE(ours && theirs);
    EXPECT_EQ(*ours, *theirs);
    auto reparsed = RendezvousMessage::parse_from_bytes(again);
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(*reparsed, *msg);
  }
}

TEST(RendezvousCodec, TypedArmsCarryTheirFields) {
  RendezvousMessage m;
  m.set(TestNatResponse{.port = 21117, .cu = ConfigUpdate{.serial = 9, .rendezvous_servers = {"a", "b"}}});
  auto back = RendezvousMessage::parse_from_bytes(m.write_to_bytes());
  ASSERT_TRUE(back);
  // The pointer is null when another arm is set, so it is tested before the fields are read.
  const auto* tnr = back->get<TestNatResponse>();
  ASSERT_TRUE(tnr && tnr->cu);
  EXPECT_EQ(tnr->port, 21117);
  EXPECT_EQ(tnr->cu->rendezvous_servers, (std::vector<std::string>{"a", "b"}));

  // Reusing m shows that set replaces the earlier arm: the number becomes 25 and the
  // TestNatResponse can no longer be fetched.
  m.set(KeyExchange{.keys = {Bytes(32, 1), Bytes(48, 2)}, .version = 1});
  EXPECT_EQ(m.arm_field(), 25u);
  EXPECT_FALSE(m.get<TestNatResponse>());
  back = RendezvousMessage::parse_from_bytes(m.write_to_bytes());
  ASSERT_TRUE(back && back->get<KeyExchange>());
  EXPECT_EQ(back->get<KeyExchange>()->keys.size(), 2u);
  EXPECT_EQ(back->get<KeyExchange>()->keys[1], Bytes(48, 2));

  if (auto text = protoc("decode", text_of(m.write_to_bytes()))) {
    EXPECT_NE(text->find("version: 1"), std::string::npos) << *text;
  }
}

TEST(RendezvousCodec, WireFormEdgeCases) {
  // Empty message <-> empty body.
  EXPECT_TRUE(RendezvousMessage{}.write_to_bytes().empty());
  auto empty = parse({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_arm());

  // A TestNatResponse with port 0 and no cu: the two-byte tag and a zero length.
  RendezvousMessage tnr;
  // A protobuf tag is the field number times 8 plus the wire type: 21 * 8 + 2 = 170, which as a
  // varint is 0xAA 0x01. Port 0 is a default and is left out, but the arm is still written, so it
  // differs from an empty message.
  tnr.set(TestNatResponse{});
  EXPECT_EQ(tnr.write_to_bytes(), (Bytes{0xAA, 0x01, 0x00}));

  // An int32 of -1 takes ten bytes; a set arm of field 6 takes a one-byte tag.
  RendezvousMessage neg;
  // Protobuf sign-extends a negative int32 to 64 bits. At seven bits per byte that takes nine 0xFF
  // bytes and a final 0x01 for bit 63; with the field tag 0x08 the arm is 11 bytes long.
  neg.set(RendezvousArm16{.f1 = -1});
  EXPECT_EQ(neg.write_to_bytes(),
            (Bytes{0x82, 0x01, 11, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  RendezvousMessage six;
  six.set(RendezvousArm6{});
  EXPECT_EQ(six.write_to_bytes(), (Bytes{0x32, 0x00}));

  // Two arms: the later wins whole.
  auto two = parse({0xAA, 0x01, 0x02, 0x08, 0x05, 0xCA, 0x01, 0x02, 0x10, 0x01});
  ASSERT_TRUE(two);
  ASSERT_TRUE(two->get<KeyExchange>());
  EXPECT_EQ(two->get<KeyExchange>()->version, 1u);

  // The same arm twice is not merged either.
  auto twice = parse({0xAA, 0x01, 0x02, 0x08, 0x05, 0xAA, 0x01, 0x00});
  ASSERT_TRUE(twice && twice->get<TestNatResponse>());
  EXPECT_EQ(twice->get<TestNatResponse>()->port, 0);

  // cu twice: replaced, not merged; port twice: last wins.
  auto cu = parse({0xAA, 0x01, 0x0E, 0x08, 0x01, 0x12, 0x03, 0x12, 0x01, 'a', 0x12, 0x03, 0x12, 0x01, 'b', 0x08, 0x02});
  ASSERT_TRUE(cu && cu->get<TestNatResponse>());
  const auto& r = *cu->get<TestNatResponse>();
  EXPECT_EQ(r.port, 2);
  ASSERT_TRUE(r.cu);
  EXPECT_EQ(r.cu->rendezvous_servers, (std::vector<std::string>{"b"}));

  // KeyExchange.version with wire type 2: version stays 0, the field is kept as unknown and
  // written back.
  const Bytes kx = {0xCA, 0x01, 0x03, 0x12, 0x01, 0x07};
  auto wrong_type = RendezvousMessage::parse_from_bytes(kx);
  ASSERT_TRUE(wrong_type && wrong_type->get<KeyExchange>());
  EXPECT_EQ(wrong_type->get<KeyExchange>()->version, 0u);
  ASSERT_EQ(wrong_type->get<KeyExchange>()->unknown.size(), 1u);
  EXPECT_EQ(wrong_type->write_to_bytes(), kx);

  // Unknown fields of every wire type survive a round trip, inside an arm and at the top level.
  const Bytes unknown = {0xAA, 0x01, 0x13, 0x08, 0x05, 0x18, 0x96, 0x01, 0x21, 1,    2,    3,   4,
                         5,    6,    7,    8,    0x2D, 9,    8,    7,    6,    0x0A, 0x01, 0x41};
  auto kept = RendezvousMessage::parse_from_bytes(unknown);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get<TestNatResponse>()->unknown.size(), 3u);
  ASSERT_EQ(kept->unknown.size(), 1u);  // field 1 at the top level is not an arm
  EXPECT_EQ(kept->write_to_bytes(), unknown);

  // Groups are skipped and not kept.
  auto group = parse({0x1B, 0x08, 0x01, 0x23, 0x24, 0x1C, 0xAA, 0x01, 0x00});
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->unknown.empty());
  EXPECT_TRUE(group->get<TestNatResponse>());

  // Inner union given as field 5 then field 6: only the later one, written after field 12.
  auto both = parse({0x5A, 0x07, 0x28, 0x07, 0x30, 0x01, 0x62, 0x01, 'z'});
  ASSERT_TRUE(both && both->get<RendezvousArm11>());
  const auto& a11 = *both->get<RendezvousArm11>();
  ASSERT_EQ(a11.f5_f6.index(), 2u);
  EXPECT_TRUE(std::get<2>(a11.f5_f6));
  EXPECT_EQ(both->write_to_bytes(), (Bytes{0x5A, 0x05, 0x62, 0x01, 'z', 0x30, 0x01}));

  // A set union member is written even when it holds its default.
  RendezvousMessage zero_member;
  // Ordinary fields at their default are omitted, but a union member also records which
  // alternative was chosen, so f5 = 0 is sent as 0x28 0x00.
  zero_member.set(RendezvousArm11{.f5_f6 = std::int32_t{0}});
  EXPECT_EQ(zero_member.write_to_bytes(), (Bytes{0x5A, 0x02, 0x28, 0x00}));
}

TEST(RendezvousCodec, RefusesMalformedInput) {
  // Nine 0xFF bytes, each with seven one bits and the continuation flag; the cases append the
  // tenth byte that ends or overflows the varint.
  const std::vector<int> ten_ff = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Joins three pieces into one list. head is taken by value, so one result can be the head of
  // another call, as in the eleven-byte varint case.
  auto with = [](std::vector<int> head, const std::vector<int>& mid, std::vector<int> tail) {
    head.insert(head.end(), mid.begin(), mid.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Where a rule has a limit, rows sit on both sides of it. A five-byte varint ending in 0x08
  // after four 0x80 bytes is 2^31 and fails as int32, while four 0xFF bytes and 0x07 make 2^31 - 1
  // and pass. A tenth varint byte may be 1, since it holds bit 63, but 2 would need a 65th bit.
  struct Case {
    const char* what;
    std::vector<int> bytes;
    bool ok;
  } cases[] = {
      {"truncated tag", {0xAA}, false},
      {"length beyond input", {0xAA, 0x01, 0x05, 0x08}, false},
      {"truncated inner varint", {0xAA, 0x01, 0x01, 0x08}, false},
      {"int32 above range", {0xA2, 0x01, 0x06, 0x08, 0x80, 0x80, 0x80, 0x80, 0x08}, false},
      {"int32 at max", {0xA2, 0x01, 0x06, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}, true},
      {"int32 -1, ten bytes", with({0xA2, 0x01, 0x0B, 0x08}, ten_ff, {0x01}), true},
      {"int32 below range (sign-extended -2^31-1)",
       {0xA2, 0x01, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       false},
      {"int32 as 32-bit varint of -1 (not sign-extended)",
       {0xA2, 0x01, 0x06, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
       false},
      {"uint32 above range", {0xCA, 0x01, 0x06, 0x10, 0x80, 0x80, 0x80, 0x80, 0x10}, false},
      {"tenth varint byte 1", with({0x08}, ten_ff, {0x01}), true},
      {"tenth varint byte 2", with({0x08}, ten_ff, {0x02}), false},
      {"eleven-byte varint", with(with({0x08}, ten_ff, {0x80}), {}, {0x01}), false},
      {"wire type 6", {0x0E}, false},
      {"wire type 7", {0x0F, 0x00}, false},
      {"field number 0", {0x00, 0x00}, false},
      {"unexpected group end", {0x0C}, false},
      {"mismatched group end", {0x0B, 0x14}, false},
      {"unterminated group", {0x0B, 0x08, 0x01}, false},
      {"invalid UTF-8 string", {0x8A, 0x01, 0x03, 0x0A, 0x01, 0xFF}, false},
      {"overlong UTF-8", {0x8A, 0x01, 0x04, 0x0A, 0x02, 0xC0, 0x80}, false},
      {"UTF-8 surrogate", {0x8A, 0x01, 0x05, 0x0A, 0x03, 0xED, 0xA0, 0x80}, false},
      {"valid UTF-8", {0x8A, 0x01, 0x06, 0x0A, 0x04, 0xF0, 0x9F, 0x98, 0x80}, true},
      {"invalid bytes in a bytes field are fine", {0xC2, 0x01, 0x03, 0x0A, 0x01, 0xFF}, true},
      {"invalid UTF-8 in a nested string", {0xAA, 0x01, 0x05, 0x12, 0x03, 0x12, 0x01, 0xFF}, false},
      {"tag above 32 bits", {0x80, 0x80, 0x80, 0x80, 0x10, 0x00}, false},
  };
  for (const auto& c : cases) {
    Bytes b;
    for (int x : c.bytes) b.push_back(static_cast<std::uint8_t>(x));
    auto r = RendezvousMessage::parse_from_bytes(b);
    // EXPECT lets the remaining rows run after a mismatch; the parser's message is added when it
    // refused the input.
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.what << (r ? "" : ": " + r.error().message);
  }
}

TEST(RendezvousCodec, NestingLimit) {
  auto groups = [](int levels) {
    Bytes b;
    for (int i = 0; i < levels; ++i) b.push_back(0x0B);  // group start, field 1
    for (int i = 0; i < levels; ++i) b.push_back(0x0C);  // group end, field 1
    return b;
  };
  // A hundred open groups are accepted at the top level; one more is refused with its own message,
  // which tells the limit apart from malformed groups.
  EXPECT_TRUE(RendezvousMessage::parse_from_bytes(groups(100)));
  auto deep = RendezvousMessage::parse_from_bytes(groups(101));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "message nested too deeply");

  // Inside an arm one level is already used.
  auto in_arm = [&](int levels) {
    Bytes inner = groups(levels);
    // Tag of field 21, then the length as a two-byte varint, low seven bits first. For 99 levels
    // the length is 198, written 0xC6 0x01, that is 70 + 128.
    Bytes b = {0xAA, 0x01, static_cast<std::uint8_t>(inner.size() | 0x80),
               static_cast<std::uint8_t>(inner.size() >> 7)};
    b.insert(b.end(), inner.begin(), inner.end());
    return b;
  };
  EXPECT_TRUE(RendezvousMessage::parse_from_bytes(in_arm(99)));
  EXPECT_FALSE(RendezvousMessage::parse_from_bytes(in_arm(100)));
}

TEST(RendezvousCodec, NatTypeNames) {
  // The function takes the raw integer, so a number without a name, such as 7, comes back as
  // decimal text instead of an error.
  EXPECT_EQ(nat_type_name(0), "UNKNOWN_NAT");
  EXPECT_EQ(nat_type_name(static_cast<std::int32_t>(NatType::ASYMMETRIC)), "ASYMMETRIC");
  EXPECT_EQ(nat_type_name(2), "SYMMETRIC");
  EXPECT_EQ(nat_type_name(7), "7");
}

}  // namespace
}  // namespace qor_common::rendezvous

// Writing and reading IPC messages: a configuration synchronisation carrying both records and a
// small option request, beside a general-purpose JSON parser reading the same texts.
#include <benchmark/benchmark.h>

// The comparison parser in header-only form, so the benchmark needs no extra library.
#include <boost/json/src.hpp>

#include "ipc/codec/decode.hpp"
#include "ipc/codec/encode.hpp"
#include "qor_common/json.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace libvexaloom::ipc;
using namespace libvexaloom::ipc::wire;
using namespace libvexaloom::ipc::codec;

// Builds the same records on every call, so all the benchmarks labelled sync_config work on
// identical text.
Data sync_config() {
  qor_common::config::Config c;
  c.id = "1234567890";
  c.enc_id = "00dGhpcyBpcyBhbiBlbmNyeXB0ZWQgaWQ=";
  c.password = "00l2g1RoxWxFoN1y3z4u5y0x1e2oDi3oQo3BE2kn9h0=";
  c.salt = "a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6";
  // The cast keeps the low eight bits: i = 36 gives 252, and i = 37 gives 259, stored as 3.
  for (int i = 0; i < 64; ++i) c.key_pair.first.push_back(static_cast<std::uint8_t>(i * 7));
  for (int i = 0; i < 32; ++i) c.key_pair.second.push_back(static_cast<std::uint8_t>(255 - i));
  c.key_confirmed = true;
  c.keys_confirmed = {{"rs-ny.example.com:21116", true}, {"rs-sg.example.com:21116", false}};
  qor_common::config::Config2 c2;
  c2.rendezvous_server = "rs-ny.example.com:21116";
  c2.nat_type = 1;
  c2.serial = 3;
  c2.unlock_pin = "00c2VhbGVkIHBpbg==";
  c2.trusted_devices = "00" + std::string(200, 'x');
  c2.socks = Socks5Server{"socks5://proxy.example.com:1080", "user", "secret"};
  // Odd numbers get Y and even ones N; with the entry added below, that makes 31 options.
  for (int i = 0; i < 30; ++i) c2.options["option-" + std::to_string(i)] = i % 2 ? "Y" : "N";
  c2.options["custom-rendezvous-server"] = "rs.example.com";
  // Filling in the pair gives the form that carries records; a default-constructed SyncConfig has
  // no value and serves as the query.
  return data::SyncConfig{std::pair{c, c2}};
}

Data options() { return data::Options{OptionMap{{"enable-keyboard", "Y"}, {"allow-websocket", "N"}}}; }

// The message is built before the loop, so only the encoding is timed. No byte count is set, so
// this one reports time without throughput.
void encode(benchmark::State& state, Data d) {
  for (auto _ : state) benchmark::DoNotOptimize(encode_data(d));
}

// The text is encoded once, ahead of the loop, which leaves only the decoding and the destruction
// of its result in the timing.
void decode(benchmark::State& state, Data d) {
  const std::string text = encode_data(d);
  for (auto _ : state) benchmark::DoNotOptimize(decode_data(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void decode_buffered(benchmark::State& state, Data d) {
  // The payload first: it is read into a tree before the variant is known.
  std::string text = encode_data(d);
  // Finds where the payload member starts. This relies on encode_data writing the tag first, the
  // payload last and no spaces between them.
  const auto c = text.find(",\"c\":");
  // Swaps the two members without changing the length. For {"t":1,"c":2}, 13 characters with c =
  // 6, the first piece is the 5 characters "c":2 and the second is "t":1, giving {"c":2,"t":1}.
  text = "{" + text.substr(c + 1, text.size() - c - 2) + "," + text.substr(1, c - 1) + "}";
  for (auto _ : state) benchmark::DoNotOptimize(decode_data(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Parses with the project's own JSON code into a general value and stops there, so the gap to
// decode shows what going to typed records changes.
void tree(benchmark::State& state, Data d) {
  const std::string text = encode_data(d);
  for (auto _ : state) benchmark::DoNotOptimize(qor_common::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void step_over(benchmark::State& state, Data d) {
  const std::string text = encode_data(d);
  for (auto _ : state) {
    // A reader moves through its text as it skips, so each round needs a new one starting at the
    // beginning.
    qor_common::json::TextReader r(text);
    benchmark::DoNotOptimize(r.skip());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void boost_parse(benchmark::State& state, Data d) {
  const std::string text = encode_data(d);
  for (auto _ : state) {
    // Passing an error code selects the parse overload that reports bad input through it instead
    // of throwing.
    boost::system::error_code ec;
    benchmark::DoNotOptimize(boost::json::parse(text, ec));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The second argument becomes the part of the name after the slash, as in encode/sync_config. The
// third is evaluated when the benchmark function is called, before its loop, so building the
// message is not timed.
BENCHMARK_CAPTURE(encode, sync_config, sync_config());
BENCHMARK_CAPTURE(decode, sync_config, sync_config());
BENCHMARK_CAPTURE(decode_buffered, sync_config, sync_config());
BENCHMARK_CAPTURE(tree, sync_config, sync_config());
BENCHMARK_CAPTURE(step_over, sync_config, sync_config());
BENCHMARK_CAPTURE(boost_parse, sync_config, sync_config());
BENCHMARK_CAPTURE(encode, options, options());
BENCHMARK_CAPTURE(decode, options, options());
BENCHMARK_CAPTURE(decode_buffered, options, options());
BENCHMARK_CAPTURE(tree, options, options());
BENCHMARK_CAPTURE(step_over, options, options());
BENCHMARK_CAPTURE(boost_parse, options, options());

}  // namespace

int main(int argc, char** argv) {
  std::vector<qor_bench::Ratio> ratios;
  // These must equal the labels given at registration, because the ratio names are put together
  // from them. Only the two decode forms are compared with Boost; the other benchmarks appear just
  // as their own rows.
  for (const char* m : {"sync_config", "options"}) {
    const std::string name(m);
    ratios.push_back({"decode " + name + " over boost parse", "decode/" + name, "boost_parse/" + name});
    ratios.push_back(
        {"buffered decode " + name + " over boost parse", "decode_buffered/" + name, "boost_parse/" + name});
  }
  return qor_bench::run_main(argc, argv, std::move(ratios));
}

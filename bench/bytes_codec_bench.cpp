// Frame codec throughput: encoding and decoding one frame per iteration, beside a plain copy of
// the same bytes as the floor.
#include <benchmark/benchmark.h>

#include <cstring>

#include "qor_common/bytes_codec.hpp"
#include "ratio_reporter.hpp"

namespace {

using qor_common::ByteBuffer;
using qor_common::Bytes;
using qor_common::BytesCodec;

// One wire buffer serves every round, so encode and decode have to stay paired: each decode takes
// back the frame that the encode just before it put there. The body and the codec are made before
// the loop and stay out of the timing.
void BM_EncodeDecode(benchmark::State& state) {
  const Bytes body(static_cast<std::size_t>(state.range(0)), 0x5A);
  BytesCodec codec;
  ByteBuffer wire(qor_common::bytes_codec::kBufferSize);
  for (auto _ : state) {
    if (!codec.encode(body, wire)) state.SkipWithError("encode");
    auto frame = codec.decode(wire);
    // The result has two layers, and both are tested: the call itself and the frame inside it. A
    // whole frame was just encoded, so an absent one counts as an error here, not as a wait for
    // more bytes.
    if (!frame || !*frame) state.SkipWithError("decode");
    benchmark::DoNotOptimize(frame);
  }
  // The body is counted once per round although it is both encoded and decoded, which keeps the
  // figure comparable with the plain copy: 1000 rounds of 1024 bytes report 1,024,000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The same with the body read in place from the receive buffer, as a connection reads it: no
// allocation per frame on either side.
void BM_EncodeDecodeView(benchmark::State& state) {
  const Bytes body(static_cast<std::size_t>(state.range(0)), 0x5A);
  BytesCodec codec;
  ByteBuffer wire(qor_common::bytes_codec::kBufferSize);
  for (auto _ : state) {
    if (!codec.encode(body, wire)) state.SkipWithError("encode");
    auto frame = codec.decode_view(wire);
    if (!frame || !*frame) state.SkipWithError("decode");
    benchmark::DoNotOptimize((*frame)->data());
    // Makes the compiler treat memory as observed, so the writes behind the view's pointer can't
    // be dropped as unused.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  const Bytes body(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    // The destination is constructed inside the loop, so its construction is timed together with
    // the copy.
    Bytes copy(body.size());
    std::memcpy(copy.data(), body.data(), body.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_EncodeDecode)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_EncodeDecodeView)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(1024)->Arg(64 * 1024);

int main(int argc, char** argv) {
  std::vector<qor_bench::Ratio> ratios;
  // These strings must match the registered arguments, since a run is looked up by name: 64 * 1024
  // appears as BM_Memcpy/65536.
  for (const char* n : {"64", "1024", "65536"}) {
    const std::string size(n);
    ratios.push_back(
        {"frame codec " + size + " B, share of memcpy's speed", "BM_EncodeDecode/" + size, "BM_Memcpy/" + size, true});
    ratios.push_back({"frame codec in place " + size + " B, share of memcpy's speed", "BM_EncodeDecodeView/" + size,
                      "BM_Memcpy/" + size, true});
  }
  return qor_bench::run_main(argc, argv, std::move(ratios));
}

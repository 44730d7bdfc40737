// Sealing and opening one frame body through the session keys, beside the bare libsodium calls
// they wrap: the difference is the cost of the counter nonce and the buffer handling.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <vector>

#include "qor_common/tcp/secure_channel.hpp"

namespace {

using qor_common::tcp::Bytes;
using qor_common::tcp::SecretKey;
using qor_common::tcp::SessionKeys;

// Filled with the same byte as the key in BM_RawSecretbox, so both benchmarks start from equal key
// material.
SecretKey bench_key() {
  std::array<std::uint8_t, qor_common::tcp::kKeyBytes> k{};
  k.fill(0x5A);
  return SecretKey(std::span<const std::uint8_t, qor_common::tcp::kKeyBytes>(k));
}

void BM_SealOpen(benchmark::State& state) {
  const Bytes body(static_cast<std::size_t>(state.range(0)), 0x42);
  // Each side has its own object over the same key: a frame sealed by tx is opened once by rx
  // before the next is sealed, which keeps the two in step.
  SessionKeys tx = SessionKeys::single(bench_key());
  SessionKeys rx = SessionKeys::single(bench_key());
  for (auto _ : state) {
    Bytes frame = qor_common::tcp::encrypt_frame(tx, body);
    if (!qor_common::tcp::decrypt_frame(rx, frame)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(frame.data());
  }
  // The body counts once per iteration although it is both sealed and opened, here and in
  // BM_RawSecretbox, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RawSecretbox(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const Bytes body(static_cast<std::size_t>(state.range(0)), 0x42);
  std::array<std::uint8_t, crypto_secretbox_KEYBYTES> key{};
  key.fill(0x5A);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    // Raised before use: the first nonce is made from 1, and each iteration gets a new one.
    ++counter;
    const auto nonce = qor_common::tcp::frame_nonce(counter);
    // The tag adds 16 bytes, so a 1,024-byte body seals to 1,040. Both buffers are made inside the
    // loop, so their allocation is timed.
    Bytes sealed(body.size() + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(sealed.data(), body.data(), body.size(), nonce.data(), key.data());
    Bytes plain(body.size());
    if (crypto_secretbox_open_easy(plain.data(), sealed.data(), sealed.size(), nonce.data(), key.data()) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_SealOpen)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_RawSecretbox)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_MAIN();

// Throughput in MB/s of sealing the frames of a screen channel: one
// 196,608-byte piece per frame, under one key, with the frame's header
// written and the counter advanced, as the host does for a long message or
// stream data; and of opening them again.
// Anchor in the same run: OpenSSL's AES-256-GCM over the same bytes with
// the same associated data, one context made once and re-keyed with a new
// nonce per piece, nothing else around it. Goal: sealing at 0.8 of the
// anchor or better.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <string>

#include "remote/frames.h"

namespace rz::bench {
namespace {

const std::string& piece() {
  static const std::string p = [] {
    std::string s(remote::kPieceBytes, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + 7);
    return s;
  }();
  return p;
}

const seal::SecretBytes& key() {
  static const seal::SecretBytes k = seal::SecretBytes::random(32);
  return k;
}

void BM_AnchorOpensslGcm(benchmark::State& state) {
  const std::string& p = piece();
  std::string out(p.size() + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key().data(), nullptr);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    std::array<unsigned char, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
    ++counter;
    int n = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>("h2s"), 3);
    EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(p.data()),
                      static_cast<int>(p.size()));
    EVP_EncryptFinal_ex(ctx, o + p.size(), &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + p.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_AnchorOpensslGcm)->Unit(benchmark::kMicrosecond);

void BM_SealFrame(benchmark::State& state) {
  const std::string& p = piece();
  std::uint64_t counter = 0;
  for (auto _ : state) {
    auto frame = remote::seal_frame(7, counter++, key(), remote::kToScreenLabel, p);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_SealFrame)->Unit(benchmark::kMicrosecond);

void BM_OpenFrame(benchmark::State& state) {
  const std::string& p = piece();
  const std::string frame = remote::seal_frame(7, 3, key(), remote::kToHostLabel, p);
  const std::string_view body = std::string_view(frame).substr(remote::kFrameHeader);
  for (auto _ : state) {
    auto opened = remote::open_frame_body(key(), remote::kToHostLabel, 3, body);
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_OpenFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rz::bench

BENCHMARK_MAIN();

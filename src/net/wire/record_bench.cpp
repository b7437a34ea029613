// Sealing and opening records against OpenSSL's AES-256-GCM on the same
// buffers with nothing around it: the record layer should stay within 10%.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "net/wire/record.h"

namespace quillmere::wire {
namespace {

const Key32 kKey = {1, 2, 3, 4};

// What a link does: the record sealed in place in its buffer.
void BM_RecordSeal(benchmark::State& state) {
  Record tx(kKey);
  base::Bytes record(1 + size_t(state.range(0)) + kTagSize, 0x5a);
  for (auto _ : state) {
    tx.SealInPlace(record);
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The same with a new buffer for each record, the payload copied into it.
void BM_RecordSealNew(benchmark::State& state) {
  Record tx(kKey);
  const base::Bytes payload(size_t(state.range(0)), 0x5a);
  for (auto _ : state) {
    SealedBytes sealed = tx.Seal(0x04, payload);
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

constexpr size_t kBatch = 16;

// A batch of records in the order one Record seals them, each in a buffer of its own.
std::vector<base::Bytes> SealedBatch(size_t payload_size) {
  const base::Bytes payload(payload_size, 0x5a);
  Record tx(kKey);
  std::vector<base::Bytes> sealed;
  for (size_t i = 0; i < kBatch; ++i) {
    const SealedBytes s = tx.Seal(0x04, payload);
    sealed.emplace_back(s.begin(), s.end());
  }
  return sealed;
}

void BM_RecordOpen(benchmark::State& state) {
  // Open needs each record in its place and takes its frame's buffer, as
  // ReadFrame hands it over; a batch of frames is made ready outside the timing.
  const std::vector<base::Bytes> sealed = SealedBatch(size_t(state.range(0)));
  std::vector<base::Bytes> frames;
  Record rx(kKey);
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      frames = sealed;
      rx = Record(kKey);
      next = 0;
      state.ResumeTiming();
    }
    auto opened = rx.Open(std::move(frames[next++]));
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->plaintext.data());
    // The buffer goes back, so both benchmarks run over the same memory.
    frames[next - 1] = std::move(opened->plaintext);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The floor for sealing: one GCM seal into an output buffer made once.
void BM_RawGcmSeal(benchmark::State& state) {
  const size_t n = size_t(state.range(0)) + 1;
  base::Bytes in(n, 0x5a), out(n + 16);
  uint8_t nonce[12] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), kKey.data(), nullptr, nullptr);
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(n));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The floor for opening: the same batches of frames as BM_RecordOpen, each
// opened in place by GCM with its tag checked.
void BM_RawGcmOpen(benchmark::State& state) {
  const std::vector<base::Bytes> sealed = SealedBatch(size_t(state.range(0)));
  std::vector<base::Bytes> frames;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), kKey.data(), nullptr, nullptr);
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      frames = sealed;
      next = 0;
      state.ResumeTiming();
    }
    base::Bytes& f = frames[next];
    uint8_t nonce[12] = {};
    base::PutU64(nonce + 4, next++);
    const int body = int(f.size() - 16);
    int len = 0;
    EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
    EVP_DecryptUpdate(ctx, f.data(), &len, f.data(), body);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, f.data() + body);
    if (EVP_DecryptFinal_ex(ctx, f.data() + body, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(f.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_RecordSeal)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_RecordSealNew)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_RawGcmSeal)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_RecordOpen)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_RawGcmOpen)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace quillmere::wire

// One whole handshake per mode, both sides in one task: the client's hello,
// the host's agreement (and CPace in mode 2), the client's check of the proof.

#include <benchmark/benchmark.h>

#include "core/crypto/random.h"
#include "net/wire/client.h"
#include "net/wire/cpace.h"
#include "net/wire/handshake.h"

namespace quillmere::wire {
namespace {

const DeviceId kHost = {1}, kPhone = {2};
const Key32 kDeviceKey = {3};
constexpr char kCode[] = "K7QM2XPA";

// Nothing pauses the timer, so an iteration covers the work of both sides, key generation
// included.
void BM_Handshake(benchmark::State& state) {
  const auto mode = uint8_t(state.range(0));
  for (auto _ : state) {
    auto client = mode == kModeKnownDevice ? ClientHandshake::KnownDevice(kPhone, kDeviceKey)
                  : mode == kModeCode      ? ClientHandshake::WithCode(kPhone, kCode)
                                           : ClientHandshake::WithCPace(kPhone, kCode);
    auto hello = ParseClientHello(client->hello());
    // Mode 2 also hashes the code here and then overwrites the result with the CPace key, so the
    // hash is part of its measured time.
    Key32 psk = mode == kModeKnownDevice ? kDeviceKey : CodePSK(kCode);
    Key32 share{};
    if (mode == kModeCPace) {
      Key32 y;
      crypto::Random(y);
      share = *X25519(y, CPaceGenerator(kCode, hello->device_id, hello->nonce));
      psk = CPacePSK(*X25519(y, hello->cpace_share));
    }
    // In mode 2 the 32-byte share goes out as extra and makes the server hello 119 + 32 = 151
    // bytes; the empty span leaves it at 119.
    auto agreed = AgreeWith(*hello, kHost, psk,
                            mode == kModeCPace ? std::span<const uint8_t>(share) : std::span<const uint8_t>());
    if (!client->ReadServerHello(agreed->server_hello, kHost)) state.SkipWithError("server hello");
    auto proof = client->CheckServerFinished(agreed->keys.server_finished);
    // CheckServerFinished hands back the client's own proof, so this comparison fails unless both
    // sides derived the same keys.
    if (!proof || !ProofsEqual(*proof, agreed->keys.client_finished)) state.SkipWithError("proof");
  }
}

BENCHMARK(BM_Handshake)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace quillmere::wire

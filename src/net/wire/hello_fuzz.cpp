// Fuzz target: client hellos from a stranger, and server hellos read by the client.

#include <cstdlib>

#include "net/wire/client.h"
#include "net/wire/fuzz.h"
#include "net/wire/handshake.h"

namespace quillmere::wire {

int FuzzClientHello(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  static const DeviceId host_id{1, 2, 3};
  static const Key32 psk = CodePSK("ABCD2345");

  auto hello = ParseClientHello(in);
  if (hello) {
    if (hello->raw.size() != size) std::abort();
    if (hello->mode == kModeCPace) {
      // The host's CPace step on an arbitrary share must fail cleanly or agree.
      auto k = X25519(Key32{9}, hello->cpace_share);
      if (k) (void)CPacePSK(*k);
    }
    auto agreed = AgreeWith(*hello, host_id, psk, hello->cpace_share);
    if (agreed && agreed->server_hello.size() != kHelloSize + hello->cpace_share.size()) std::abort();
  }

  // The client side reads the same bytes as a server hello.
  const uint8_t mode = size > 5 && data[5] == kModeCPace ? kModeCPace : kModeCode;
  auto client = mode == kModeCPace ? ClientHandshake::WithCPace(DeviceId{}, "ABCD2345")
                                   : ClientHandshake::WithCode(DeviceId{}, "ABCD2345");
  if (client && client->ReadServerHello(in)) {
    // A forged hello can never carry the right proof.
    if (client->CheckServerFinished(in.first(std::min<size_t>(size, 32)))) std::abort();
  }
  return 0;
}

}  // namespace quillmere::wire

#ifdef QM_FUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quillmere::wire::FuzzClientHello(data, size);
}
#endif

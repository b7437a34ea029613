// Fuzz target: sealed records from a peer, and round trips of any payload.

#include <cstdlib>
#include <cstring>

#include "net/wire/fuzz.h"
#include "net/wire/record.h"

namespace quillmere::wire {

int FuzzRecordOpen(const uint8_t* data, size_t size) {
  static const Key32 key{7, 7, 7};
  const std::span<const uint8_t> in(data, size);

  Record opener(key);
  auto opened = opener.Open(in);
  // Forging a tag is out of reach; only the failures may come out.
  if (opened) std::abort();
  if (opener.Open(in)) std::abort();

  Record sealer(key), reader(key);
  const uint8_t kind = size > 0 ? data[0] : 0;
  const SealedBytes sealed = sealer.Seal(kind, in);
  if (sealed.size() != size + kRecordOverhead) std::abort();
  auto back = reader.Open(sealed);
  if (!back || back->kind != kind || back->payload().size() != size ||
      (size > 0 && std::memcmp(back->payload().data(), data, size) != 0)) {
    std::abort();
  }
  return 0;
}

}  // namespace quillmere::wire

#ifdef QM_FUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quillmere::wire::FuzzRecordOpen(data, size);
}
#endif

#include "core/crypto/random.h"

#include <memory>
#include <mutex>

#include "core/base/bytes.h"

namespace quillmere::crypto {

namespace {

std::mutex source_mu;
std::shared_ptr<const RandomSource> source;  // null: the system's secure source

}  // namespace

void Random(std::span<uint8_t> out) {
  std::shared_ptr<const RandomSource> current;
  {
    std::lock_guard lock(source_mu);
    current = source;
  }
  if (current) {
    (*current)(out);
  } else {
    base::SecureRandom(out);
  }
}

RandomSource SetRandomSource(RandomSource next) {
  std::lock_guard lock(source_mu);
  RandomSource previous = source ? *source : RandomSource();
  source = next ? std::make_shared<const RandomSource>(std::move(next)) : nullptr;
  return previous;
}

}  // namespace quillmere::crypto

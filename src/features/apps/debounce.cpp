#include "features/apps/debounce.h"

namespace quillmere::apps {

Debounced::Debounced(base::Queue<char>& signal, base::Duration delay) : signal_(signal), delay_(delay) {}

void Debounced::Later() {
  if (due_.exchange(true)) return;
  service_.Post([this] {
    timer_.Arm(delay_, [this] {
      due_.store(false);
      // A signal already pending there makes this one superfluous.
      (void)signal_.Push(0);
    });
  });
}

}  // namespace quillmere::apps

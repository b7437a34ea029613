#pragma once
// Worker pipes joined as the per-session host joins its worker: two
// one-way pipes of the system, one each way.

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "host/workbridge/pipe.h"

namespace quillmere::host::workbridge {

// The two ends of each side: what it reads and what it writes.
struct Ends {
  std::unique_ptr<wire::Stream> r, w;
};

inline std::pair<Ends, Ends> PipeEnds() {
  auto down = OsPipe();  // host to worker
  auto up = OsPipe();    // worker to host
  EXPECT_TRUE(down && up);
  if (!down || !up) return {};
  return {Ends{OsStream(up->first, "worker-to-host"), OsStream(down->second, "host-to-worker")},
          Ends{OsStream(down->first, "host-to-worker"), OsStream(up->second, "worker-to-host")}};
}

struct PipePair {
  PipePair(base::Duration host_stall, base::Duration worker_stall) {
    auto [h, w] = PipeEnds();
    host = std::make_unique<WorkPipe>(std::move(h.r), std::move(h.w), host_stall);
    worker = std::make_unique<WorkPipe>(std::move(w.r), std::move(w.w), worker_stall);
  }
  std::unique_ptr<WorkPipe> host, worker;
};

}  // namespace quillmere::host::workbridge

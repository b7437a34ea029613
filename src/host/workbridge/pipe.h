#pragma once
// The worker pipe: the one channel between the service's per-session host
// and the signed-in user's worker. Frames ride on two byte streams, one each
// way: a 4-byte big-endian length (5 + the payload's), a message number, a
// 4-byte link number and the payload. A write the other side does not take
// within the stall closes the whole pipe, so a stuck peer ends both loops
// instead of holding a task forever.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/format.h"
#include "net/wire/framer.h"

namespace quillmere::host::workbridge {

// The message numbers.
enum Msg : uint8_t {
  kHello = 1,   // worker -> host: capability words and the paste ability
  kOpen = 2,    // host -> worker: a link lent
  kRecord = 3,  // both ways: the kind byte and the record's payload
  kClose = 4,   // host -> worker (the worker sends it too; the host ignores it)
  kMail = 5,    // worker -> host: a note for a phone's relay mailbox
  kHeard = 6,   // host -> worker: whether the note was left
  kPath = 7,    // host -> worker: the link's path
  kRole = 8,    // host -> worker: whether the link watches and whether it controls the computer
  kFollow = 9,  // worker -> host: show the link's phone the display that holds this window
};

// The largest length field a reader takes: 32 MiB + 16.
inline constexpr uint32_t kMostLength = 0x2000010;

// "a frame of an impossible size".
const base::Error& ErrImpossibleSize();

struct Frame {
  uint8_t msg = 0;
  uint32_t link = 0;
  base::Bytes payload;
};

class WorkPipe {
 public:
  // r is read from the other side, w written to it; either may be null (no
  // stream for that side). A stall below 1 s counts as 1 s.
  WorkPipe(std::unique_ptr<wire::Stream> r, std::unique_ptr<wire::Stream> w, base::Duration stall);
  ~WorkPipe();
  WorkPipe(const WorkPipe&) = delete;
  WorkPipe& operator=(const WorkPipe&) = delete;

  // One whole frame in one write; frames of different tasks never interleave.
  base::Status Write(uint8_t msg, uint32_t link, std::initializer_list<std::span<const uint8_t>> parts = {});
  base::Status Write(uint8_t msg, uint32_t link, std::string_view payload) {
    return Write(msg, link, {base::AsBytes(payload)});
  }
  // The next frame; one task reads. End of stream and other read failures come back as they are.
  base::Result<Frame> Read();
  // Closes the writing stream, then the reading one; twice is harmless. Ends
  // a pending read and a blocked write.
  void Close();

 private:
  struct Streams;
  std::shared_ptr<Streams> streams_;
  const base::Duration stall_;
  std::mutex wmu_;
};

// A stream over an operating-system descriptor or handle (a socket or a pipe
// end), owned from now on. Close ends a read or write blocked on it in
// another task; the handle itself goes with the stream.
std::unique_ptr<wire::Stream> OsStream(intptr_t handle, std::string name);
// A new one-way pipe: its read end and its write end, neither inherited by
// children unless made so.
base::Result<std::pair<intptr_t, intptr_t>> OsPipe();

}  // namespace quillmere::host::workbridge

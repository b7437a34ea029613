#pragma once
// The process's one sender of mailbox notes: services leave a note and go
// on at once; a few workers of its own seal and post each note, try a failed
// one once more after a delay, and tell its owner whether it may be there.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/base/bytes.h"
#include "core/base/context.h"
#include "core/base/tasks.h"
#include "net/mailbox/mailbox.h"

namespace quillmere::mailbox {

struct Note {
  std::string what;    // for the log only; opens its lines
  std::string device;  // the paired device it is for, also the post's "wake"
  base::Bytes plaintext;
  bool quiet = false;
  bool maybe = false;
  bool once = false;  // a failed post is not tried again
  // Before the second try: the new plain text, and whether to go on.
  std::function<std::pair<base::Bytes, bool>()> again;
  // Once, when the sender is finished with it: whether it may be in the mailbox.
  std::function<void(bool there)> done;

  bool tried = false;
  bool there = false;
};

class Sender {
 public:
  static constexpr int kWorkers = 4;

  // The relay to post through, when there is one now.
  std::function<std::optional<Relay>()> relay;
  // A paired device's 32-byte key, when the device is known.
  std::function<std::optional<base::Bytes>(const std::string& device)> device_key;
  base::Duration retry{0};  // 0 means 60 s
  // When set, notes go to it instead (the user's worker of a service install).
  std::function<void(Note)> forward;
  base::Duration post_limit = std::chrono::seconds(30);

  Sender() = default;
  // Stops pending retries and waits for the workers.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Never waits for the network; the outcome comes through the note's done.
  void Leave(Note note);

 private:
  void Add(Note note);
  void Work();
  bool Try(Note& note);  // whether to try again later

  std::mutex mu_;
  std::deque<Note> waiting_;
  int busy_ = 0;
  const base::Context stop_ = base::Context::Background().Child();
  base::TaskGroup tasks_;
};

}  // namespace quillmere::mailbox

/*
 * Queues notes and posts them from at most four worker tasks, started on demand and ended when the
 * queue is empty. Leave hands a note to forward or to Add; Work takes notes off the queue and Try
 * makes one attempt. A failed note comes back through Add after a delay, otherwise done gets the
 * outcome.
 */
#include "net/mailbox/sender.h"

#include "core/base/log.h"

namespace quillmere::mailbox {
namespace {

std::string Short(const std::string& device) { return device.substr(0, 8); }

}  // namespace

Sender::~Sender() {
  // Must come before Wait, which would otherwise sit out retry delays of up to 60 s.
  stop_.Cancel();
  tasks_.Wait();
}

void Sender::Leave(Note note) {
  if (forward) {
    forward(std::move(note));
    return;
  }
  Add(std::move(note));
}

void Sender::Add(Note note) {
  std::lock_guard lock(mu_);
  waiting_.push_back(std::move(note));
  if (busy_ < kWorkers) {
    ++busy_;
    tasks_.Spawn([this] { Work(); });
  }
}

void Sender::Work() {
  while (true) {
    Note note;
    {
      std::lock_guard lock(mu_);
      // Checked and counted down under one lock: Add either queues before this look or sees the
      // lower busy_ and starts a worker.
      if (waiting_.empty()) {
        --busy_;
        return;
      }
      note = std::move(waiting_.front());
      waiting_.pop_front();
    }
    if (Try(note)) {
      const base::Duration wait = retry > base::Duration(0) ? retry : std::chrono::seconds(60);
      // The delay runs as a task of its own, so it holds up no worker.
      tasks_.Spawn([this, wait, note = std::move(note)]() mutable {
        if (stop_.SleepFor(wait)) Add(std::move(note));
      });
      continue;
    }
    if (note.done) note.done(note.there);
  }
}

bool Sender::Try(Note& note) {
  if (note.tried && note.again) {
    auto [text, go_on] = note.again();
    note.plaintext = std::move(text);
    if (!go_on) return false;
  }
  // Runs after again, so a rebuilt text is checked too.
  if (auto st = Fits(note.plaintext); !st) {
    base::Logf("%s for %s\u2026's mailbox: %v", note.what, Short(note.device), st.error());
    return false;
  }
  std::optional<Relay> r = relay ? relay() : std::nullopt;
  if (!r) return false;
  std::optional<base::Bytes> key = device_key ? device_key(note.device) : std::nullopt;
  if (!key) return false;
  const base::Context ctx = stop_.WithTimeout(post_limit);
  auto st = r->Post(ctx, note.device, *key, note.plaintext, note.quiet, note.maybe);
  ctx.Cancel();
  if (st) {
    base::Logf("%s left in %s\u2026's mailbox", note.what, Short(note.device));
    note.there = true;
    return false;
  }
  // Stays true once set: after a timeout, a refused second try does not prove the mailbox empty.
  if (!note.there) note.there = MayHaveArrived(st.error());
  base::Logf("%s for %s\u2026's mailbox: %v", note.what, Short(note.device), st.error());
  // Read before tried is set, which limits a note to two posts.
  const bool again = !note.tried && !note.once;
  note.tried = true;
  return again;
}

}  // namespace quillmere::mailbox

/*
 * Opens an encoder ahead of time on its own thread, so a stream with matching settings can start
 * on it at once. Prepare starts the task, Keep holds the result for a limited time, and Open takes
 * it or opens a fresh encoder. Replaced and used tasks wait in let_go_ until a later call or the
 * destructor joins them. Where both locks are held, mu_ is taken before a task's mu.
 */
#include <condition_variable>

#include "base/log.h"
#include "vscreen/encoder.h"

namespace quillmere::vscreen {

// H.264 rates may differ when both are set, because Open sets the wanted rate afterwards: a spare
// opened at 4000 kbps serves 6000. A rate of 0 matches only 0, and HEVC needs the same rate.
bool OpensAlike(const EncoderSettings& a, const EncoderSettings& b) {
  return a.w == b.w && a.h == b.h && a.fps == b.fps && a.key_every == b.key_every && a.threads == b.threads &&
         a.hevc == b.hevc && a.tuning == b.tuning && (a.kbps == b.kbps || (!a.hevc && a.kbps > 0 && b.kbps > 0));
}

// One spare's task: it opens the encoder, holds it until it is taken, let
// go or its time is up, and frees whatever is left on its own thread.
struct SpareEncoder::Task {
  explicit Task(const EncoderSettings& s) : settings(s) {}
  const EncoderSettings settings;
  base::Context stop = base::Context::Background().Child();
  std::mutex mu;
  std::condition_variable changed;
  std::optional<base::Result<std::unique_ptr<PictureEncoder>>> spare;
  bool opened = false, ended = false;
  std::thread thread;
};

void SpareEncoder::Keep(const std::shared_ptr<Task>& task, base::Duration keep) {
  auto opened = OpenEncoder(task->settings);
  {
    std::lock_guard lock(task->mu);
    task->spare = std::move(opened);
    task->opened = true;
  }
  task->changed.notify_all();
  (void)task->stop.SleepFor(keep);
  // Declared outside the lock, so an encoder nobody took is freed with mu released.
  std::optional<base::Result<std::unique_ptr<PictureEncoder>>> left;
  {
    std::lock_guard lock(task->mu);
    left = std::move(task->spare);
    task->spare.reset();
    task->ended = true;
  }
  task->changed.notify_all();
}

SpareEncoder::~SpareEncoder() {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks = std::move(let_go_);
    if (current_) tasks.push_back(std::move(current_));
  }
  for (const auto& t : tasks) {
    t->stop.Cancel();
    t->thread.join();
  }
}

void SpareEncoder::ReapLocked() {
  std::erase_if(let_go_, [](const std::shared_ptr<Task>& t) {
    {
      std::lock_guard lock(t->mu);
      if (!t->ended) return false;
    }
    t->thread.join();  // past its last step
    return true;
  });
}

void SpareEncoder::Prepare(const EncoderSettings& settings) {
  std::lock_guard lock(mu_);
  ReapLocked();
  if (current_) {
    {
      std::lock_guard t(current_->mu);
      if (!current_->ended && OpensAlike(current_->settings, settings)) return;
    }
    current_->stop.Cancel();
    let_go_.push_back(std::move(current_));
  }
  current_ = std::make_shared<Task>(settings);
  current_->thread = std::thread(&SpareEncoder::Keep, current_, keep_);
}

base::Result<std::unique_ptr<PictureEncoder>> SpareEncoder::Open(const EncoderSettings& settings) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    ReapLocked();
    // Taking current_ out under mu_ means only one caller can get this spare.
    task = std::move(current_);
  }
  std::optional<base::Result<std::unique_ptr<PictureEncoder>>> spare;
  if (task) {
    if (OpensAlike(task->settings, settings)) {
      std::unique_lock lock(task->mu);
      // An open still under way is waited for, not doubled. If the spare's time ran out, it is
      // empty here and the fresh open below is used.
      task->changed.wait(lock, [&] { return task->opened || task->ended; });
      spare = std::move(task->spare);
      task->spare.reset();
    }
    task->stop.Cancel();
    std::lock_guard lock(mu_);
    // Left for a later join, so the caller does not wait for the thread to finish.
    let_go_.push_back(std::move(task));
  }
  if (spare && *spare) {
    base::Log("vscreen: the stream starts on the encoder readied for it");
    (**spare)->SetBitrate(settings.kbps);
    return std::move(*spare);
  }
  return OpenEncoder(settings);
}

bool SpareEncoder::Held() {
  std::lock_guard lock(mu_);
  if (!current_) return false;
  std::lock_guard t(current_->mu);
  return !current_->ended;
}

}  // namespace quillmere::vscreen

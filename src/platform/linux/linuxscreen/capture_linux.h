#pragma once
// One PipeWire stream of the screen cast, read on PipeWire's own thread:
// each picture goes to the slot in the stream's own buffer, and the
// pointer's place and look that come with it to the slot's watchers.

#include <pipewire/pipewire.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/error.h"
#include "platform/linux/linuxscreen/slot.h"

namespace quillmere::linuxscreen {

class Capture {
 public:
  // shown: called on the stream's thread when the cast shows the pointer
  // again without its look; it must not block.
  Capture(std::shared_ptr<Slot> slot, std::function<void()> shown) : slot_(std::move(slot)), shown_(std::move(shown)) {}
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // max_fps: the most pictures a second the cast may send.
  base::Status Start(const std::filesystem::path& socket, uint32_t node, int max_fps);

  // Starts (true) or pauses the pictures. A paused stream costs the
  // compositor nothing: a window that repaints at the frame clock cost it
  // three processors a second while nobody watched.
  void SetActive(bool on);

 private:
  void ParamChanged(uint32_t id, const spa_pod* param);
  // The picture in the buffer, when it holds a whole one of the format agreed.
  std::optional<Picture> PictureIn(const spa_buffer& buf) const;
  // Says once which kind of memory the stream's buffers are in.
  void Added(pw_buffer* b);
  // Every buffer queued since the last call is read: one left in the queue
  // would wait for the next picture, and the pointer's look it carries with it.
  void Process();
  void Take(pw_buffer* b);

  std::shared_ptr<Slot> slot_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* ctx_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  AVPixelFormat format_ = AV_PIX_FMT_NONE;
  int width_ = 8192;
  std::atomic<bool> logged_kind_{false};
  const std::function<void()> shown_;
  bool pointer_shown_ = false;  // on the stream's thread
};

}  // namespace quillmere::linuxscreen

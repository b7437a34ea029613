#include "platform/linux/linuxscreen/capture_linux.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "core/base/log.h"
#include "platform/linux/linuxscreen/pointer_linux.h"

namespace quillmere::linuxscreen {

namespace {

// The stream's buffers. The slot holds two (the encoder's and the newest),
// and a buffer given back returns to the compositor only with its next
// picture, one each picture, so up to two more wait on the way. The
// compositor records into what is left; with none left it drops the picture
// or the pointer's move, look and all, and tells it again only at the next change.
constexpr int kBuffers = 6;

AVPixelFormat AvFormat(uint32_t spa) {
  switch (spa) {
    case SPA_VIDEO_FORMAT_BGRx: return AV_PIX_FMT_BGR0;
    case SPA_VIDEO_FORMAT_BGRA: return AV_PIX_FMT_BGRA;
    case SPA_VIDEO_FORMAT_RGBx: return AV_PIX_FMT_RGB0;
    case SPA_VIDEO_FORMAT_RGBA: return AV_PIX_FMT_RGBA;
    case SPA_VIDEO_FORMAT_xRGB: return AV_PIX_FMT_0RGB;
    case SPA_VIDEO_FORMAT_xBGR: return AV_PIX_FMT_0BGR;
    default: return AV_PIX_FMT_NONE;
  }
}

}  // namespace

Capture::~Capture() {
  if (loop_ != nullptr) pw_thread_loop_stop(loop_);
  // Nothing is given back to a stream that goes, and no picture is read from its buffers.
  slot_->Detach();
  if (stream_ != nullptr) pw_stream_destroy(stream_);
  if (core_ != nullptr) pw_core_disconnect(core_);
  if (ctx_ != nullptr) pw_context_destroy(ctx_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

base::Status Capture::Start(const std::filesystem::path& socket, uint32_t node, int max_fps) {
  static std::once_flag init;
  std::call_once(init, [] { pw_init(nullptr, nullptr); });
  loop_ = pw_thread_loop_new("qm-screen", nullptr);
  if (loop_ == nullptr) return base::Fail("pipewire: no thread loop");
  ctx_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (ctx_ == nullptr) return base::Fail("pipewire: no context");
  // The session's own daemon, by its socket: this process's runtime folder is not the session's.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    if (fd >= 0) ::close(fd);
    return base::Failf("pipewire: cannot reach %s", path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(e, "pipewire: connect", path));
  }
  pw_thread_loop_lock(loop_);
  core_ = pw_context_connect_fd(ctx_, fd, nullptr, 0);
  if (core_ == nullptr) {
    pw_thread_loop_unlock(loop_);
    return base::Fail("pipewire: the connection was refused");
  }
  stream_ = pw_stream_new(core_, "quillmere-screen",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                            PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
      auto* self = static_cast<Capture*>(data);
      if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        if (state == PW_STREAM_STATE_ERROR) base::Logf("linuxscreen: the stream failed: %s", error ? error : "");
        std::lock_guard lock(self->slot_->mu);
        self->slot_->broken = true;
        self->slot_->cv.notify_all();
      }
    };
    e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
      static_cast<Capture*>(data)->ParamChanged(id, param);
    };
    e.process = [](void* data) { static_cast<Capture*>(data)->Process(); };
    e.add_buffer = [](void* data, pw_buffer* b) { static_cast<Capture*>(data)->Added(b); };
    e.remove_buffer = [](void* data, pw_buffer* b) { static_cast<Capture*>(data)->slot_->Remove(b); };
    return e;
  }();
  pw_stream_add_listener(stream_, &listener_, &events, this);
  // A picture goes back to the stream once the encoder is done with it; the
  // slot gives back under its lock, which orders it with the stream's own.
  slot_->SetGiveBack([stream = stream_](Slot::Buffer b) { pw_stream_queue_buffer(stream, static_cast<pw_buffer*>(b)); });

  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_rectangle min_size = SPA_RECTANGLE(1, 1), max_size = SPA_RECTANGLE(8192, 8192),
                      def_size = SPA_RECTANGLE(1920, 1080);
  const spa_fraction min_rate = SPA_FRACTION(0, 1), max_rate = SPA_FRACTION(240, 1), def_rate = SPA_FRACTION(60, 1);
  // The cast keeps a picture only when one interval of this rate passed
  // since the last. With the monitor at twice the screen's rate, pictures
  // come half a frame or a whole frame apart: three halves of the screen's
  // rate keeps the whole-frame ones and drops those in between, with room
  // for the frame clock's jitter either way. Left to the cast it would be
  // the monitor's rate, and every picture drawn would be copied to us.
  const spa_fraction cap = SPA_FRACTION(uint32_t(max_fps), 1), min_cap = SPA_FRACTION(1, 1);
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(7, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                             SPA_VIDEO_FORMAT_xBGR),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def_size, &min_size, &max_size),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&def_rate, &min_rate, &max_rate),
      SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&cap, &min_cap, &cap)));
  // The node by its id, as the screen cast names it.
  const int rc = pw_stream_connect(stream_, PW_DIRECTION_INPUT, node,
                                   static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                                PW_STREAM_FLAG_INACTIVE),
                                   params, 1);
  pw_thread_loop_unlock(loop_);
  if (rc < 0) return base::Failf("pipewire: connecting the stream: %s", spa_strerror(rc));
  if (pw_thread_loop_start(loop_) < 0) return base::Fail("pipewire: the thread loop did not start");
  return base::Ok();
}

void Capture::SetActive(bool on) {
  if (loop_ == nullptr || stream_ == nullptr) return;
  pw_thread_loop_lock(loop_);
  if (const int rc = pw_stream_set_active(stream_, on); rc < 0) {
    base::Logf("linuxscreen: %s the stream: %s", on ? "starting" : "pausing", spa_strerror(rc));
  }
  pw_thread_loop_unlock(loop_);
}

void Capture::ParamChanged(uint32_t id, const spa_pod* param) {
  if (param == nullptr || id != SPA_PARAM_Format) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  format_ = AvFormat(info.format);
  width_ = int(info.size.width);
  base::Logf("linuxscreen: stream of %d×%d at %d/%d Hz (at most %d/%d)", info.size.width, info.size.height,
             info.framerate.num, info.framerate.denom, info.max_framerate.num, info.max_framerate.denom);
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[3];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(kBuffers, 4, 16), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  // Room for the pointer's bitmap, as the producer offers it.
  auto cursor_size = [](int side) { return int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4; };
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
      SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(cursor_size(64), cursor_size(1), cursor_size(1024))));
  pw_stream_update_params(stream_, params, 3);
}

std::optional<Picture> Capture::PictureIn(const spa_buffer& buf) const {
  if (buf.n_datas == 0 || format_ == AV_PIX_FMT_NONE) return std::nullopt;
  const spa_data& d = buf.datas[0];
  if (d.data == nullptr || d.chunk == nullptr || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return std::nullopt;
  // The chunk names its place in the buffer; a place past the buffer's end is not read.
  const uint32_t offset = d.chunk->offset, size = d.chunk->size;
  if (offset > d.maxsize || size > d.maxsize - offset) return std::nullopt;
  // The size of the picture is the format's; the stride the chunk's.
  const int stride = d.chunk->stride;
  if (stride < 8) return std::nullopt;
  const int h = int(size / uint32_t(stride));
  if (h < 1) return std::nullopt;
  return Picture{.data = static_cast<const uint8_t*>(d.data) + offset,
                 .w = std::min(stride / 4, width_),
                 .h = h,
                 .stride = stride,
                 .format = int(format_)};
}

void Capture::Added(pw_buffer* b) {
  if (logged_kind_.exchange(true) || b->buffer->n_datas == 0) return;
  const uint32_t type = b->buffer->datas[0].type;
  base::Logf("linuxscreen: the stream's pictures come in %s",
             type == SPA_DATA_MemFd    ? "shared memory (memfd)"
             : type == SPA_DATA_MemPtr ? "the process's memory"
             : type == SPA_DATA_DmaBuf ? "DMA-BUF"
                                       : "memory of another kind");
}

void Capture::Process() {
  while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) Take(b);
}

void Capture::Take(pw_buffer* b) {
  spa_buffer* buf = b->buffer;
  const auto now = base::Clock::now();
  std::function<void(double, double, bool)> tell;
  std::function<void(const host::screen::Shape&)> tell_shape;
  host::screen::Shape shape;
  double px = 0, py = 0;
  std::optional<CastPointer> cast = PointerIn(*buf);
  const bool shows = cast.has_value();
  if (shows) {
    std::lock_guard lock(slot_->mu);
    if (!slot_->pointer_seen || slot_->px != cast->x || slot_->py != cast->y) {
      slot_->px = cast->x;
      slot_->py = cast->y;
      slot_->pointer_seen = true;
      tell = slot_->pointer;
      px = slot_->px;
      py = slot_->py;
    }
    if (cast->look) {
      shape = std::move(*cast->look);
      slot_->look = shape;
      ++slot_->looks;
      tell_shape = slot_->shape;
    }
  }
  // The picture stays in the stream's buffer until the encoder is done with it.
  if (const auto pic = PictureIn(*buf)) {
    Picture p = *pic;
    p.at = now;
    slot_->Deliver(b, p);
  } else {
    slot_->Pass(b);
  }
  if (tell) tell(px, py, true);
  if (tell_shape) tell_shape(shape);
  // The look comes with the first picture that shows the pointer, but the
  // compositor sometimes sends it in a recording that never arrives.
  if (shows && !pointer_shown_ && !tell_shape && shown_) shown_();
  pointer_shown_ = shows;
}

}  // namespace quillmere::linuxscreen

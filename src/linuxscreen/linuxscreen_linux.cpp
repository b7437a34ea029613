#include "linuxscreen/linuxscreen.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

extern "C" {
}

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/png.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "desktop/bus_loop_linux.h"
#include "desktop/extension.h"
#include "desktop/keysyms.h"
#include "input/keys.h"
#include "linuxscreen/convert.h"
#include "linuxscreen/monitors.h"
#include "linuxscreen/slot.h"
#include "video/annexb.h"
#include "vscreen/encoder.h"
#include "vscreen/libav_linux.h"
#include "vscreen/picture.h"
#include "vscreen/stream_controls.h"

namespace quillmere::linuxscreen {

namespace {

constexpr const char* kRd = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRdSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kSc = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr uint32_t kCursorMetadata = 2;
// Mutter answers the calls that make and end a session within moments; one
// that hangs must not hold up the desktop's stop, which ends the sessions first.
constexpr auto kCallLimit = std::chrono::seconds(5);
constexpr int kConvertThreads = 4;
// The stream's buffers. The slot holds two (the encoder's and the newest),
// and a buffer given back returns to the compositor only with its next
// picture, one each picture, so up to two more wait on the way. The
// compositor records into what is left; with none left it drops the picture
// or the pointer's move, look and all, and tells it again only at the next change.
constexpr int kBuffers = 6;

std::string Message(const sdbus::Error& e) { return e.getMessage().empty() ? e.getName() : e.getMessage(); }

// The pointer's look now by the shell; nothing while no pointer shows. The
// cast sends the look only after it changes, does not follow it while
// paused, and may not record the change at all.
std::optional<screen::Shape> ShellPointer(sdbus::IProxy& shell) {
  std::vector<uint8_t> png;
  int32_t w = 0, h = 0, hot_x = 0, hot_y = 0;
  try {
    shell.callMethod("Pointer")
        .onInterface(desktop::kExtensionInterface)
        .withTimeout(std::chrono::seconds(2))
        .storeResultsTo(png, w, h, hot_x, hot_y);
  } catch (const sdbus::Error& e) {
    base::Logf("linuxscreen: the pointer's look: %s", Message(e));
    return std::nullopt;
  }
  // A look is at most 256 pixels a side, as the cast's.
  if (png.empty() || png.size() > (1u << 20) || w <= 0 || h <= 0 || w > 256 || h > 256) return std::nullopt;
  return screen::Shape{float(w), float(h), float(hot_x), float(hot_y), std::move(png)};
}

// The pointer's bitmap as a PNG; empty when the format is not one of the four 8-bit RGB orders.
base::Bytes CursorPng(const spa_meta_bitmap& b) {
  const uint32_t w = b.size.width, h = b.size.height;
  if (w == 0 || h == 0 || w > 256 || h > 256 || b.stride < int32_t(w * 4)) return {};
  int r, g, bl, a;
  switch (b.format) {
    case SPA_VIDEO_FORMAT_RGBA: r = 0, g = 1, bl = 2, a = 3; break;
    case SPA_VIDEO_FORMAT_BGRA: r = 2, g = 1, bl = 0, a = 3; break;
    case SPA_VIDEO_FORMAT_ARGB: r = 1, g = 2, bl = 3, a = 0; break;
    case SPA_VIDEO_FORMAT_ABGR: r = 3, g = 2, bl = 1, a = 0; break;
    default: return {};
  }
  const auto* src = reinterpret_cast<const uint8_t*>(&b) + b.offset;
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = src + size_t(y) * size_t(b.stride) + x * 4;
      uint8_t* o = &rgba[(size_t(y) * w + x) * 4];
      o[0] = p[r], o[1] = p[g], o[2] = p[bl], o[3] = p[a];
    }
  }
  return base::EncodePng(w, h, base::PngPixels::kRgba, rgba).value_or(base::Bytes{});
}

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

// One PipeWire stream of the screen cast, read on PipeWire's own thread.
class Capture {
 public:
  // shown: called on the stream's thread when the cast shows the pointer
  // again without its look; it must not block.
  Capture(std::shared_ptr<Slot> slot, std::function<void()> shown) : slot_(std::move(slot)), shown_(std::move(shown)) {}
  ~Capture() {
    if (loop_ != nullptr) pw_thread_loop_stop(loop_);
    // Nothing is given back to a stream that goes, and no picture is read from its buffers.
    slot_->Detach();
    if (stream_ != nullptr) pw_stream_destroy(stream_);
    if (core_ != nullptr) pw_core_disconnect(core_);
    if (ctx_ != nullptr) pw_context_destroy(ctx_);
    if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
  }

  // max_fps: the most pictures a second the cast may send.
  base::Status Start(const std::filesystem::path& socket, uint32_t node, int max_fps) {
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

  // Starts (true) or pauses the pictures. A paused stream costs the
  // compositor nothing: a window that repaints at the frame clock cost it
  // three processors a second while nobody watched.
  void SetActive(bool on) {
    if (loop_ == nullptr || stream_ == nullptr) return;
    pw_thread_loop_lock(loop_);
    if (const int rc = pw_stream_set_active(stream_, on); rc < 0) {
      base::Logf("linuxscreen: %s the stream: %s", on ? "starting" : "pausing", spa_strerror(rc));
    }
    pw_thread_loop_unlock(loop_);
  }

 private:
  void ParamChanged(uint32_t id, const spa_pod* param) {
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

  // The picture in the buffer, when it holds a whole one of the format agreed.
  std::optional<Picture> PictureIn(const spa_buffer& buf) const {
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

  // Says once which kind of memory the stream's buffers are in.
  void Added(pw_buffer* b) {
    if (logged_kind_.exchange(true) || b->buffer->n_datas == 0) return;
    const uint32_t type = b->buffer->datas[0].type;
    base::Logf("linuxscreen: the stream's pictures come in %s",
               type == SPA_DATA_MemFd    ? "shared memory (memfd)"
               : type == SPA_DATA_MemPtr ? "the process's memory"
               : type == SPA_DATA_DmaBuf ? "DMA-BUF"
                                         : "memory of another kind");
  }

  // Every buffer queued since the last call is read: one left in the queue
  // would wait for the next picture, and the pointer's look it carries with it.
  void Process() {
    while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) Take(b);
  }

  void Take(pw_buffer* b) {
    spa_buffer* buf = b->buffer;
    const auto now = base::Clock::now();
    std::function<void(double, double, bool)> tell;
    std::function<void(const screen::Shape&)> tell_shape;
    screen::Shape shape;
    double px = 0, py = 0;
    const spa_meta* meta = spa_buffer_find_meta(buf, SPA_META_Cursor);
    auto* c = meta != nullptr && meta->size >= sizeof(spa_meta_cursor) ? static_cast<spa_meta_cursor*>(meta->data)
                                                                       : nullptr;
    const bool shows = c != nullptr && spa_meta_cursor_is_valid(c);
    if (shows) {
      std::lock_guard lock(slot_->mu);
      if (!slot_->pointer_seen || slot_->px != c->position.x || slot_->py != c->position.y) {
        slot_->px = c->position.x;
        slot_->py = c->position.y;
        slot_->pointer_seen = true;
        tell = slot_->pointer;
        px = slot_->px;
        py = slot_->py;
      }
      // The bitmap comes only when the look changed.
      if (c->bitmap_offset >= sizeof(spa_meta_cursor) && c->bitmap_offset <= meta->size - sizeof(spa_meta_bitmap)) {
        const auto* bitmap = reinterpret_cast<const spa_meta_bitmap*>(reinterpret_cast<const uint8_t*>(c) + c->bitmap_offset);
        // The bitmap's pixels lie within the meta's room, or it is not read.
        const size_t room = meta->size - c->bitmap_offset;
        const size_t pixels = size_t(bitmap->size.height) * size_t(std::max(bitmap->stride, 0));
        if (bitmap->size.width > 0 && bitmap->size.height > 0 && bitmap->offset >= sizeof(spa_meta_bitmap) &&
            bitmap->offset <= room && pixels <= room - bitmap->offset) {
          shape.png = CursorPng(*bitmap);
          shape.w = float(bitmap->size.width);
          shape.h = float(bitmap->size.height);
          shape.hot_x = float(c->hotspot.x);
          shape.hot_y = float(c->hotspot.y);
          if (!shape.png.empty()) {
            slot_->look = shape;
            ++slot_->looks;
            tell_shape = slot_->shape;
          }
        }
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


using vscreen::StreamControls;

struct StreamPlan {
  // The encoder's settings for the picture the monitor likely gives; one of
  // another size opens an encoder of its own.
  vscreen::EncoderSettings enc;
  bool pointer = false;
  int64_t max_pixels = 0;
};

// A white arrow with a black edge, its tip at (x, y), into the luma plane.
void DrawPointer(const vscreen::Planes& p, int x, int y) {
  for (int row = 0; row < 18; ++row) {
    const int width = std::min(row, 11) + 1;
    for (int col = 0; col < width; ++col) {
      const int px = x + col, py = y + row;
      if (px < 0 || py < 0 || px >= p.w || py >= p.h) continue;
      const bool edge = col == 0 || col == width - 1 || row == 17;
      p.y[ptrdiff_t(py) * p.stride_y + px] = edge ? 16 : 235;
    }
  }
}

// Where red, green and blue sit in the stream's pixels, for the formats our own conversion takes.
std::optional<ByteOrder> Order(AVPixelFormat format) {
  switch (format) {
    case AV_PIX_FMT_BGR0:
    case AV_PIX_FMT_BGRA: return ByteOrder{.r = 2, .g = 1, .b = 0};
    case AV_PIX_FMT_RGB0:
    case AV_PIX_FMT_RGBA: return ByteOrder{.r = 0, .g = 1, .b = 2};
    case AV_PIX_FMT_0RGB: return ByteOrder{.r = 1, .g = 2, .b = 3};
    case AV_PIX_FMT_0BGR: return ByteOrder{.r = 3, .g = 2, .b = 1};
    default: return std::nullopt;
  }
}

// Converts (and scales) the picture into the encoder's planes through the
// colour conversion library, on slices of its own threads; its context is
// made again when the picture's shape changes. False: the stream ends.
bool Scale(const vscreen::Libav& av, SwsContext*& sws, std::array<int, 5>& sws_shape, AVFrame* src_frame,
           AVFrame* dst_frame, const uint8_t* pixels, int w, int h, int stride, AVPixelFormat format,
           screen::Pixels picture, const vscreen::Planes& planes) {
  const std::array<int, 5> shape{w, h, int(format), picture.w, picture.h};
  if (sws == nullptr || shape != sws_shape) {
    av.sws_freeContext(sws);
    sws = av.sws_alloc_context();
    if (sws != nullptr) {
      av.av_opt_set_int(sws, "srcw", w, 0);
      av.av_opt_set_int(sws, "srch", h, 0);
      av.av_opt_set_int(sws, "src_format", format, 0);
      av.av_opt_set_int(sws, "dstw", picture.w, 0);
      av.av_opt_set_int(sws, "dsth", picture.h, 0);
      av.av_opt_set_int(sws, "dst_format", AV_PIX_FMT_YUV420P, 0);
      av.av_opt_set_int(sws, "sws_flags", SWS_BILINEAR, 0);
      av.av_opt_set_int(sws, "threads", kConvertThreads, 0);
      if (av.sws_init_context(sws, nullptr, nullptr) < 0) {
        av.sws_freeContext(sws);
        sws = nullptr;
      }
    }
    sws_shape = shape;
  }
  if (sws == nullptr) {
    base::Log("linuxscreen: no colour conversion for the stream; it ends");
    return false;
  }
  src_frame->data[0] = const_cast<uint8_t*>(pixels);
  src_frame->linesize[0] = stride;
  src_frame->width = w;
  src_frame->height = h;
  src_frame->format = format;
  dst_frame->data[0] = planes.y;
  dst_frame->data[1] = planes.u;
  dst_frame->data[2] = planes.v;
  dst_frame->linesize[0] = planes.stride_y;
  dst_frame->linesize[1] = planes.stride_u;
  dst_frame->linesize[2] = planes.stride_v;
  dst_frame->width = picture.w;
  dst_frame->height = picture.h;
  dst_frame->format = AV_PIX_FMT_YUV420P;
  // A frame without a buffer gets one of its own from the conversion, which
  // would then draw there and not into the encoder's picture: the first
  // picture of every stream came out black. This one only marks the planes
  // as given.
  if (dst_frame->buf[0] == nullptr) {
    static uint8_t mark;
    dst_frame->buf[0] = av.av_buffer_create(&mark, 1, [](void*, uint8_t*) {}, nullptr, 0);
    if (dst_frame->buf[0] == nullptr) {
      base::Log("linuxscreen: no memory for the colour conversion; the stream ends");
      return false;
    }
  }
  if (int rc = av.sws_scale_frame(sws, dst_frame, src_frame); rc < 0) {
    base::Logf("linuxscreen: colour conversion failed (%d); the stream ends", rc);
    return false;
  }
  return true;
}

// Encodes the newest picture whenever one came and the host is ready, at
// most fps a second; a key frame asked for while the screen is still is made
// from the last picture again. The cast pauses when the stream ends, until
// the next one starts it.
void RunStream(std::shared_ptr<video::Encoder> enc, std::shared_ptr<StreamControls> ctl,
               std::unique_ptr<vscreen::PictureEncoder> coder, StreamPlan plan, std::shared_ptr<Slot> slot,
               Capture* capture) {
  struct Pause {
    Capture* capture;
    ~Pause() { capture->SetActive(false); }
  } pause{capture};
  // The conversion's libraries open with the encoder's, at the first stream.
  auto loaded = vscreen::LoadLibav();
  if (!loaded) {
    base::Logf("linuxscreen: %v; the stream ends", loaded.error());
    enc->Frames().Close();
    return;
  }
  const vscreen::Libav& av = **loaded;
  const auto interval = std::chrono::duration_cast<base::Clock::duration>(std::chrono::seconds(1)) / plan.enc.fps;
  const auto start = base::Clock::now();
  screen::Pixels picture{plan.enc.w, plan.enc.h};
  SwsContext* sws = nullptr;
  std::array<int, 5> sws_shape{};
  AVFrame* src_frame = av.av_frame_alloc();
  AVFrame* dst_frame = av.av_frame_alloc();
  video::AnnexBStream units(plan.enc.hevc);
  int64_t last_pts = -1;
  int kbps = plan.enc.kbps;
  auto next = start;
  for (;;) {
    {
      std::unique_lock lock(slot->mu);
      const bool got = ctl->stop.WaitFor(slot->cv, lock, std::chrono::milliseconds(50), [&] {
        return slot->broken || slot->PendingLocked() || (ctl->key.load() && slot->HasPictureLocked());
      });
      if (ctl->stop.Done() || slot->broken) break;
      if (!got) continue;
    }
    // Frames come no faster than the rate asked, and none while the host is still sending.
    if (!ctl->stop.SleepFor(next - base::Clock::now())) break;
    while (enc->Busy()) {
      if (!ctl->stop.SleepFor(std::chrono::milliseconds(1))) break;
    }
    if (ctl->stop.Done()) break;
    const auto t0 = base::Clock::now();
    // The picture is read in the stream's own buffer, which the slot holds until Done.
    bool again = false;  // the last picture again (a key frame while nothing changed)
    std::optional<Picture> pic;
    {
      std::lock_guard lock(slot->mu);
      pic = slot->TakeLocked(again);
    }
    struct Done {
      Slot* slot;
      bool on;
      void operator()() {
        if (!std::exchange(on, false)) return;
        std::lock_guard lock(slot->mu);
        slot->DoneLocked();
      }
      ~Done() { (*this)(); }
    } done{slot.get(), pic.has_value()};
    if (!pic || pic->w < 2 || pic->h < 2) continue;
    const int w = pic->w, h = pic->h;
    const auto format = AVPixelFormat(pic->format);
    const screen::Pixels fit = vscreen::FitPixels(w & ~1, h & ~1, plan.max_pixels);
    if (!coder || fit != picture) {
      vscreen::EncoderSettings settings = plan.enc;
      settings.w = fit.w;
      settings.h = fit.h;
      settings.kbps = kbps;
      auto opened = vscreen::OpenEncoder(settings);
      if (!opened) {
        base::Logf("linuxscreen: %v; the stream ends", opened.error());
        break;
      }
      coder = std::move(*opened);
      picture = fit;
      ctl->key = true;
    }
    if (const int want = ctl->kbps.load(); want != kbps) {
      coder->SetBitrate(want);
      kbps = want;
    }
    const vscreen::Planes planes = coder->Picture();
    if (planes.y == nullptr) break;
    // At the same size the picture converts in one pass of our own; scaled, through the library.
    if (const auto order = Order(format); order && picture.w == w && picture.h == h) {
      ToI420(planes, pic->data, pic->stride, *order);
    } else if (!Scale(av, sws, sws_shape, src_frame, dst_frame, pic->data, w, h, pic->stride, format, picture, planes)) {
      break;
    }
    done();
    if (plan.pointer) {
      std::lock_guard lock(slot->mu);
      if (slot->pointer_seen) DrawPointer(planes, int(slot->px * picture.w / w), int(slot->py * picture.h / h));
    }
    const auto t1 = base::Clock::now();
    const int64_t pts = std::max<int64_t>(last_pts + 1, (t1 - start) / interval);
    last_pts = pts;
    next = start + (pts + 1) * interval;
    auto unit = coder->Encode(pts, ctl->key.exchange(false));
    const auto t2 = base::Clock::now();
    if (!unit) {
      if (!enc->Stopped()) base::Logf("linuxscreen: %v; the stream ends", unit.error());
      break;
    }
    auto frame = units.Next(*unit);
    if (!frame) continue;
    // A picture from before this stream (the last again, or one recorded
    // while no stream ran) is of now: its frames' times start at the stream's.
    const bool fresh = !again && pic->at >= start;
    frame->at = fresh ? pic->at : t0;
    frame->w = picture.w;
    frame->h = picture.h;
    frame->times.wait = fresh ? t0 - pic->at : std::chrono::nanoseconds(0);
    frame->times.convert = t1 - t0;
    frame->times.encode = t2 - t1;
    if (!enc->Frames().Send(std::move(*frame), ctl->stop)) break;
  }
  av.sws_freeContext(sws);
  // The frames only pointed at buffers of others.
  for (AVFrame* f : {src_frame, dst_frame}) {
    if (f != nullptr) std::fill(std::begin(f->data), std::end(f->data), nullptr);
  }
  av.av_frame_free(&src_frame);
  av.av_frame_free(&dst_frame);
  enc->Frames().Close();
}

// What the screen and its sessions share.
struct Shared {
  std::shared_ptr<desktop::Desktop> desk;
  Config cfg;
  // Done when the desktop stops or the screen goes: a session being made
  // gives up its waits at once.
  base::Context stop = base::Context::Background();
  std::mutex mu;
  screen::Events events;
  // The monitor the sessions record (empty: the primary) and its size in
  // pixels (none yet: the desktop's); each change ends the sessions that
  // record another, so the next one records this.
  std::string shown;
  std::optional<screen::Pixels> size;
  uint64_t shows = 0;
  // The encoder readied for a phone that is linking, which its stream takes.
  std::shared_ptr<vscreen::SpareEncoder> spare;
};

// The plan of a stream of these options on the monitor shown now, and its
// encoder's settings; HEVC only when want_hevc and the options ask it.
StreamPlan Plan(Shared& shared, const video::Options& options, bool want_hevc) {
  screen::Pixels size;
  {
    std::lock_guard lock(shared.mu);
    size = shared.size.value_or(screen::Pixels{shared.desk->Width(), shared.desk->Height()});
  }
  StreamPlan plan;
  plan.pointer = options.pointer;
  const bool hevc = want_hevc && options.hevc;
  plan.max_pixels = hevc ? options.max_pixels : options.H264Pixels();
  const screen::Pixels fit = vscreen::FitPixels(size.w & ~1, size.h & ~1, plan.max_pixels);
  plan.enc = {.w = fit.w,
              .h = fit.h,
              .fps = options.fps > 0 ? std::clamp(options.fps, 15, 120) : shared.desk->Hz(),
              .kbps = std::max(0, options.bitrate_kbps),
              .key_every = std::max(0, options.key_every),
              .threads = std::max(0, options.threads),
              .hevc = hevc};
  return plan;
}

// The session's monitors as Mutter lays them out (its display configuration).
base::Result<std::vector<Output>> Outputs(desktop::Desktop& desk) {
  auto bus = desk.Bus();
  if (!bus) return base::Fail(bus.error());
  using Spec = sdbus::Struct<std::string, std::string, std::string, std::string>;  // connector, vendor, product, serial
  using Mode = sdbus::Struct<std::string, int32_t, int32_t, double, double, std::vector<double>,
                             std::map<std::string, sdbus::Variant>>;
  using Monitor = sdbus::Struct<Spec, std::vector<Mode>, std::map<std::string, sdbus::Variant>>;
  using Logical = sdbus::Struct<int32_t, int32_t, double, uint32_t, bool, std::vector<Spec>,
                                std::map<std::string, sdbus::Variant>>;
  uint32_t serial = 0;
  std::vector<Monitor> monitors;
  std::vector<Logical> logical;
  std::map<std::string, sdbus::Variant> props;
  try {
    auto proxy = sdbus::createProxy(**bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig");
    proxy->callMethod("GetCurrentState")
        .onInterface("org.gnome.Mutter.DisplayConfig")
        .withTimeout(std::chrono::seconds(3))
        .storeResultsTo(serial, monitors, logical, props);
  } catch (const sdbus::Error& e) {
    return base::Failf("the desktop's monitors: %s", Message(e));
  }
  // Layout mode 1 places monitors by their scaled (logical) size, 2 by their pixels.
  bool scaled = true;
  if (auto it = props.find("layout-mode"); it != props.end()) {
    try {
      scaled = it->second.get<uint32_t>() != 2;
    } catch (const sdbus::Error&) {
    }
  }
  std::vector<Output> out;
  for (const Logical& l : logical) {
    const double scale = std::get<2>(l) > 0 && std::isfinite(std::get<2>(l)) ? std::get<2>(l) : 1.0;
    for (const Spec& spec : std::get<5>(l)) {
      Output o{.connector = std::get<0>(spec), .x = std::get<0>(l), .y = std::get<1>(l), .primary = std::get<4>(l)};
      for (const Monitor& m : monitors) {
        if (std::get<0>(std::get<0>(m)) != o.connector) continue;
        if (auto it = std::get<2>(m).find("display-name"); it != std::get<2>(m).end()) {
          try {
            o.name = it->second.get<std::string>();
          } catch (const sdbus::Error&) {
          }
        }
        for (const Mode& mode : std::get<1>(m)) {
          auto cur = std::get<6>(mode).find("is-current");
          bool current = false;
          try {
            current = cur != std::get<6>(mode).end() && cur->second.get<bool>();
          } catch (const sdbus::Error&) {
          }
          if (!current) continue;
          o.pixels_wide = std::get<1>(mode);
          o.pixels_high = std::get<2>(mode);
        }
      }
      if (o.pixels_wide <= 0 || o.pixels_high <= 0) continue;  // not showing anything
      o.w = scaled ? static_cast<int>(std::lround(o.pixels_wide / scale)) : o.pixels_wide;
      o.h = scaled ? static_cast<int>(std::lround(o.pixels_high / scale)) : o.pixels_high;
      out.push_back(std::move(o));
    }
  }
  return out;
}

class Session final : public screen::Session, public screen::Refresher, public screen::Lettered {
 public:
  explicit Session(std::shared_ptr<Shared> shared) : shared_(std::move(shared)), slot_(std::make_shared<Slot>()) {}
  ~Session() override { Close(); }

  // prime: the session's keyboard is made now, else at its first stream or key.
  base::Status Begin(bool prime) {
    auto c = shared_->desk->Connect();
    if (!c) return base::Fail(c.error());
    conn_ = std::move(*c);
    const char* step = "remote desktop session";
    try {
      rd_ = sdbus::createProxy(*conn_, kRd, "/org/gnome/Mutter/RemoteDesktop");
      sdbus::ObjectPath rd_path;
      rd_->callMethod("CreateSession").onInterface(kRd).withTimeout(kCallLimit).storeResultsTo(rd_path);
      obj_ = sdbus::createProxy(*conn_, kRd, rd_path);
      obj_->uponSignal("Closed").onInterface(kRdSession).call([this] { Broken(); });
      obj_->finishRegistration();
      const std::string id = obj_->getProperty("SessionId").onInterface(kRdSession).get<std::string>();
      step = "screen cast session";
      sc_ = sdbus::createProxy(*conn_, kSc, "/org/gnome/Mutter/ScreenCast");
      sdbus::ObjectPath sc_path;
      sc_->callMethod("CreateSession")
          .onInterface(kSc)
          .withTimeout(kCallLimit)
          .withArguments(std::map<std::string, sdbus::Variant>{{"remote-desktop-session-id", sdbus::Variant(id)}})
          .storeResultsTo(sc_path);
      sc_obj_ = sdbus::createProxy(*conn_, kSc, sc_path);
      sc_obj_->finishRegistration();
      if (shared_->desk->HasShell()) {
        // A connection of its own, for calls only: none of its replies can go to another's loop.
        if (auto c = shared_->desk->Connect()) {
          shell_conn_ = std::move(*c);
          shell_ = sdbus::createProxy(*shell_conn_, desktop::kExtensionName, desktop::kExtensionPath);
        }
      }
      step = "recording the monitor";
      std::string connector;
      {
        std::lock_guard lock(shared_->mu);
        connector = shared_->shown;
        shows_ = shared_->shows;
        size_ = shared_->size.value_or(screen::Pixels{shared_->desk->Width(), shared_->desk->Height()});
      }
      sc_obj_->callMethod("RecordMonitor")
          .onInterface(kScSession)
          .withTimeout(kCallLimit)
          .withArguments(connector,
                         std::map<std::string, sdbus::Variant>{{"cursor-mode", sdbus::Variant(kCursorMetadata)}})
          .storeResultsTo(stream_path_);
      stream_ = sdbus::createProxy(*conn_, kSc, stream_path_);
      stream_->uponSignal("PipeWireStreamAdded").onInterface(kScStream).call([this](uint32_t node) {
        std::lock_guard lock(slot_->mu);
        node_ = node;
        slot_->cv.notify_all();
      });
      stream_->finishRegistration();
      // A bus that goes away ends the session like its own end does.
      loop_ = std::make_unique<desktop::BusLoop>(*conn_, "linuxscreen", [this] { Broken(); });
      step = "start";
      obj_->callMethod("Start").onInterface(kRdSession).withTimeout(kCallLimit);
    } catch (const sdbus::Error& e) {
      return base::Failf("%s: %s", step, Message(e));
    }
    // The keyboard is made now; its keymap is read at the first key, off the way to the first picture.
    if (prime) Prime();
    // The node comes on the bus's loop; the session's end, its bus's or the
    // desktop's stop ends the wait as well.
    uint32_t node = 0;
    {
      std::unique_lock lock(slot_->mu);
      shared_->stop.WaitFor(slot_->cv, lock, shared_->cfg.stream_wait,
                            [&] { return node_.has_value() || slot_->broken; });
      if (shared_->stop.Done()) return base::Fail("the desktop is stopping");
      if (slot_->broken) return base::Fail("the screen cast session ended before its stream came");
      if (!node_) return base::Fail("the screen cast gave no stream");
      node = *node_;
    }
    capture_ = std::make_unique<Capture>(slot_, [this] { AskShell(); });
    const int hz = shared_->desk->Hz();
    if (auto s = capture_->Start(shared_->desk->RuntimeDir() / "pipewire-0", node,
                                 std::min(hz + hz / 2, shared_->desk->MonitorHz()));
        !s) {
      return s;
    }
    return base::Ok();
  }

  // Input. Failures are silent; a broken session shows in Alive.
  void Button(int32_t code, bool down) override {
    Call("NotifyPointerButton", code, down);
    SeekLook();
  }
  void Key(uint32_t code, bool down) override {
    Ready();
    Call("NotifyKeyboardKeycode", code, down);
  }
  void Keysym(uint32_t keysym, bool down) override {
    Ready();
    if (auto key = desktop::FixedKey(keysym)) {
      Call("NotifyKeyboardKeycode", *key, down);
      return;
    }
    // By the keymap when the session's is known (the keys held for its level
    // around it), else by the keysym, which Mutter finds in its own keymap.
    if (auto km = shared_->desk->KeymapNow()) {
      if (auto c = desktop::KeysymNumberChar(keysym)) {
        if (auto stroke = km->Find(*c, shared_->desk->LayoutNow())) {
          if (down) {
            for (uint32_t h : stroke->hold) Call("NotifyKeyboardKeycode", h, true);
            Call("NotifyKeyboardKeycode", stroke->key, true);
          } else {
            Call("NotifyKeyboardKeycode", stroke->key, false);
            for (auto it = stroke->hold.rbegin(); it != stroke->hold.rend(); ++it) Call("NotifyKeyboardKeycode", *it, false);
          }
          return;
        }
        // No key types it: pasted at the press; its release has nothing to let go.
        if (PastedAt(keysym, *c, down)) return;
      }
    }
    Call("NotifyKeyboardKeysym", keysym, down);
  }
  // Whether the character went through the clipboard (a press) or did (its release).
  bool PastedAt(uint32_t keysym, char32_t c, bool down) {
    if (!shared_->cfg.paste) return false;
    if (!down) {
      std::lock_guard lock(pasted_mu_);
      return pasted_.erase(keysym) > 0;
    }
    if (base::Status st = shared_->cfg.paste(base::EncodeRune(c)); !st) {
      base::Logf("linuxscreen: pasting a character the keymap lacks: %v", st.error());
      return false;
    }
    std::lock_guard lock(pasted_mu_);
    pasted_.insert(keysym);
    return true;
  }

  // A letter key's letter by the key that types it in the session's layout
  // (the phone's z is the German keymap's y key).
  void KeyLetter(uint32_t code, bool down) override {
    Ready();
    if (auto km = shared_->desk->KeymapNow(); km && !km->letters.empty()) {
      const size_t g = shared_->desk->LayoutNow();
      const auto& letters = km->letters[g < km->letters.size() ? g : 0];
      if (const int32_t letter = input::Letter(code); letter != 0) {
        if (auto it = letters.find(char32_t(letter)); it != letters.end()) code = it->second;
      }
    }
    Call("NotifyKeyboardKeycode", code, down);
  }
  void MoveBy(double dx, double dy) override {
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    Call("NotifyPointerMotionRelative", dx, dy);
    SeekLook();
  }
  void MoveTo(double x, double y) override {
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    x = std::clamp(x, 0.0, double(size_.w - 1));
    y = std::clamp(y, 0.0, double(size_.h - 1));
    Call("NotifyPointerMotionAbsolute", std::string(stream_path_), x, y);
    SeekLook();
  }
  // Whole notches as wheel steps; fractions wait for the rest of their notch.
  void Scroll(double dx, double dy, uint32_t flags) override {
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    std::lock_guard lock(scroll_mu_);
    sx_ += dx;
    sy_ += dy;
    const int vy = int(std::trunc(sy_)), vx = int(std::trunc(sx_));
    sy_ -= vy;
    sx_ -= vx;
    if (vy != 0) Call("NotifyPointerAxisDiscrete", uint32_t{0}, int32_t{vy});
    if (vx != 0) Call("NotifyPointerAxisDiscrete", uint32_t{1}, int32_t{vx});
    if (flags & screen::kScrollEnded) sx_ = sy_ = 0;
  }

  // A session that records a monitor no longer shown is done with.
  bool Alive() override {
    if (!alive_.load()) return false;
    std::lock_guard lock(shared_->mu);
    return shows_ == shared_->shows;
  }

  void Close() override {
    std::unique_ptr<sdbus::IConnection> conn;
    {
      std::lock_guard lock(mu_);
      EndStreamLocked();
      if (closed_) return;
      closed_ = true;
      alive_ = false;
    }
    capture_.reset();
    if (obj_) {
      try {
        obj_->callMethod("Stop").onInterface(kRdSession).withTimeout(kCallLimit);
      } catch (const sdbus::Error&) {
      }
    }
    {
      std::lock_guard lock(ask_mu_);
      asks_closed_ = true;
    }
    asks_.Wait();
    shell_.reset();
    shell_conn_.reset();
    loop_.reset();
    stream_.reset();
    sc_obj_.reset();
    sc_.reset();
    obj_.reset();
    rd_.reset();
    conn_.reset();
  }

  base::Result<std::shared_ptr<video::Encoder>> Encode(const video::Options& options) override {
    std::lock_guard lock(mu_);
    if (!alive_) return base::Fail("the desktop's screen session is closed");
    EndStreamLocked();
    // A session made ahead of its first watcher makes its keyboard now, with
    // someone watching, before its cast records again.
    Prime();
    // The pointer's moves and looks go where the screen's watcher wants them now.
    screen::Events events;
    {
      std::lock_guard lock(shared_->mu);
      events = shared_->events;
    }
    // The cast tells the pointer's place and look again only when they
    // change, so the new watcher hears the last ones now.
    std::function<void(double, double, bool)> tell;
    std::function<void(const screen::Shape&)> tell_shape;
    double px = 0, py = 0;
    screen::Shape look;
    {
      std::lock_guard s(slot_->mu);
      slot_->pointer = std::move(events.pointer);
      slot_->shape = std::move(events.shape);
      if (slot_->pointer_seen) {
        tell = slot_->pointer;
        px = slot_->px;
        py = slot_->py;
      }
      if (slot_->look) {
        tell_shape = slot_->shape;
        look = *slot_->look;
      }
    }
    if (tell) tell(px, py, true);
    if (tell_shape) tell_shape(look);
    // The cast records while the encoder opens (or the one readied is taken).
    capture_->SetActive(true);
    // The compositor follows the pointer's look only while the cast records,
    // so the look it would tell may have grown old: the shell's is now's.
    AskShell();
    StreamPlan plan = Plan(*shared_, options, true);
    auto coder = shared_->spare->Open(plan.enc);
    if (!coder && plan.enc.hevc && coder.error().Is(screen::ErrNoVideo())) {
      base::Log("linuxscreen: no HEVC encoder here; H.264 instead");
      plan = Plan(*shared_, options, false);
      coder = shared_->spare->Open(plan.enc);
    }
    if (!coder) {
      capture_->SetActive(false);
      return base::Fail(coder.error());
    }
    auto ctl = std::make_shared<StreamControls>();
    auto enc = vscreen::ControlledEncoder(ctl, plan.enc.kbps);
    base::Logf("linuxscreen: %s stream at up to %d fps (%d kbps)", plan.enc.hevc ? "HEVC" : "H.264", plan.enc.fps,
               plan.enc.kbps);
    ctl_ = ctl;
    // The picture on the screen now is the stream's first, even when nothing moves.
    ctl->key = true;
    task_ = std::thread(RunStream, enc, ctl, std::move(*coder), plan, slot_, capture_.get());
    return enc;
  }

  std::string String() override {
    return base::Sprintf("GNOME desktop, %d×%d at %d Hz", size_.w, size_.h,
                         shared_->desk->Hz());
  }

  void Refresh() override {
    std::lock_guard lock(mu_);
    if (ctl_) {
      ctl_->key = true;
      slot_->cv.notify_all();
    }
  }

  // Runs the cast until it delivered a picture (or the wait for a stream
  // passed), then pauses it; the picture is the next stream's first.
  void RecordOne() {
    capture_->SetActive(true);
    {
      std::unique_lock lock(slot_->mu);
      shared_->stop.WaitFor(slot_->cv, lock, shared_->cfg.stream_wait,
                            [&] { return slot_->broken || slot_->counts.delivered > 0; });
    }
    capture_->SetActive(false);
  }

  Counts CountsNow() {
    std::lock_guard lock(slot_->mu);
    return slot_->counts;
  }

 private:
  // The session ended under us: its end or its bus's.
  void Broken() {
    alive_ = false;
    std::lock_guard lock(slot_->mu);
    slot_->broken = true;
    slot_->cv.notify_all();
  }
  // Before the first key: the session's keyboard exists, and its keymap is
  // known, so characters are typed by its keys.
  // Presses key code 0 once, so the session's keyboard exists: keys reach apps
  // a while later. A key press is the user's activity to the desktop (its idle
  // time starts again), so a session made ahead of any watcher waits for one.
  void Prime() {
    std::call_once(prime_once_, [this] { keys_from_ = desktop::Desktop::PrimeKeyboard(*obj_); });
  }
  void Ready() {
    if (primed_.exchange(true)) return;
    Prime();
    desktop::Desktop::WaitDevices(keys_from_);
    if (shared_->desk->KeymapNow()) return;
    if (auto st = shared_->desk->KnowKeyboard(); !st) {
      base::Logf("linuxscreen: the session's keymap: %v; keys go by keysym", st.error());
    }
  }
  // The pointer a phone moves or clicks shows in the cast with its look; but
  // the compositor may not record that (nor anything while the screen is
  // still), so while no look is known the shell is asked, at most every tenth
  // of a second.
  void SeekLook() {
    {
      std::lock_guard lock(slot_->mu);
      if (slot_->look) return;
    }
    const auto now = base::Clock::now();
    {
      std::lock_guard lock(seek_mu_);
      if (now - last_seek_ < std::chrono::milliseconds(100)) return;
      last_seek_ = now;
    }
    AskShell();
  }
  // Has the shell tell the pointer's look, on a short task, one ask at a
  // time; a look the cast told meanwhile is newer and stays.
  void AskShell() {
    std::lock_guard lock(ask_mu_);
    if (!shell_ || asking_ || asks_closed_) return;
    asking_ = true;
    asks_.Spawn([this] {
      uint64_t asked = 0;
      {
        std::lock_guard l(slot_->mu);
        asked = slot_->looks;
      }
      auto shape = ShellPointer(*shell_);
      std::function<void(const screen::Shape&)> tell;
      if (shape) {
        std::lock_guard l(slot_->mu);
        if (slot_->looks == asked) {
          slot_->look = *shape;
          ++slot_->looks;
          tell = slot_->shape;
        }
      }
      if (tell) tell(*shape);
      std::lock_guard l(ask_mu_);
      asking_ = false;
    });
  }
  template <class... Args>
  void Call(const char* method, const Args&... args) {
    if (!alive_ || !obj_) return;
    try {
      obj_->callMethod(method).onInterface(kRdSession).withArguments(args...);
    } catch (const sdbus::Error& e) {
      if (e.getName() == "org.freedesktop.DBus.Error.Disconnected") alive_ = false;
    }
  }
  void EndStreamLocked() {
    if (ctl_) ctl_->stop.Cancel();
    {
      std::lock_guard s(slot_->mu);
      slot_->cv.notify_all();
    }
    if (task_.joinable()) task_.join();
    ctl_.reset();
  }

  const std::shared_ptr<Shared> shared_;
  const std::shared_ptr<Slot> slot_;
  std::unique_ptr<sdbus::IConnection> conn_;
  uint64_t shows_ = 0;  // the shown monitor's generation it records, and that monitor's size
  screen::Pixels size_{shared_->desk->Width(), shared_->desk->Height()};
  std::unique_ptr<sdbus::IProxy> rd_, obj_, sc_, sc_obj_, stream_;
  std::unique_ptr<sdbus::IConnection> shell_conn_;
  std::unique_ptr<sdbus::IProxy> shell_;  // the shell's extension; null without the shell
  std::mutex ask_mu_;
  bool asking_ = false, asks_closed_ = false;  // under ask_mu_
  base::TaskGroup asks_;
  std::unique_ptr<desktop::BusLoop> loop_;  // before the connection and proxies it serves are gone
  sdbus::ObjectPath stream_path_;
  std::optional<uint32_t> node_;  // under slot_->mu
  std::unique_ptr<Capture> capture_;
  std::once_flag prime_once_;
  base::Clock::time_point keys_from_{};  // set once, under prime_once_
  std::atomic<bool> primed_{false};
  std::atomic<bool> alive_{true};
  std::mutex seek_mu_;
  base::Clock::time_point last_seek_{};  // under seek_mu_
  std::mutex scroll_mu_;
  double sx_ = 0, sy_ = 0;
  std::mutex pasted_mu_;
  std::set<uint32_t> pasted_;  // characters pressed by a paste, their release still to come
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<StreamControls> ctl_;
  std::thread task_;  // joined before capture_ goes
};

// ahead: made before anyone watches, it presses no key and records one
// picture: the compositor's first recording of a picture (its drawing set up
// for it) is then done, which took a first stream a few hundred milliseconds.
base::Result<std::shared_ptr<Session>> OpenSession(const std::shared_ptr<Shared>& shared, bool ahead) {
  auto s = std::make_shared<Session>(shared);
  if (auto st = s->Begin(!ahead); !st) {
    s->Close();
    return base::Fail(base::Error::Wrap("the desktop's screen", st.error()));
  }
  if (ahead) s->RecordOne();
  return s;
}

// The first watcher's session, made ahead on a task of its own.
class Ahead {
 public:
  explicit Ahead(const std::shared_ptr<Shared>& shared)
      : made_(std::async(std::launch::async, [shared] {
          auto s = OpenSession(shared, true);
          // One the stop cut short is no fault.
          if (!s && !shared->stop.Done()) base::Logf("linuxscreen: the session made ahead: %v", s.error());
          return s;
        })) {}
  // The session once it is made; nothing when it was taken or failed.
  std::optional<std::shared_ptr<Session>> Take() {
    std::lock_guard lock(mu_);
    if (!made_.valid()) return std::nullopt;
    auto s = made_.get();
    if (!s) return std::nullopt;
    return *s;
  }
  // Ends the session, made or still being made (its waits end with the screen's stop).
  void End() {
    if (auto s = Take()) (*s)->Close();
  }

 private:
  std::mutex mu_;
  std::future<base::Result<std::shared_ptr<Session>>> made_;
};

class Screen final : public screen::Screen,
                     public screen::Watched,
                     public screen::Displays,
                     public screen::Readier {
 public:
  explicit Screen(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    // The first watcher's session is made now, while nobody waits for it.
    if (!shared_->cfg.prepare) return;
    ahead_ = std::make_shared<Ahead>(shared_);
    // A remote-desktop session still open, its cast paused, kept the shell
    // from ending at its SIGTERM until it was killed: the session ends first.
    shared_->desk->OnStop([ahead = std::weak_ptr(ahead_)] {
      if (auto a = ahead.lock()) a->End();
    });
  }
  ~Screen() override {
    shared_->stop.Cancel();
    if (ahead_) ahead_->End();
  }
  base::Result<std::shared_ptr<screen::Session>> Open() override {
    if (auto s = TakePrepared()) {
      if ((*s)->Alive()) return std::shared_ptr<screen::Session>(*s);
      (*s)->Close();  // it records a monitor no longer shown
    }
    auto s = OpenSession(shared_, false);
    if (!s) return base::Fail(s.error());
    return std::shared_ptr<screen::Session>(*s);
  }
  screen::Pixels Size() override {
    std::lock_guard lock(shared_->mu);
    return shared_->size.value_or(screen::Pixels{shared_->desk->Width(), shared_->desk->Height()});
  }
  screen::DisplayList List() override {
    auto outputs = Outputs(*shared_->desk);
    if (!outputs) {
      base::Logf("linuxscreen: %v", outputs.error());
      return {};
    }
    std::lock_guard lock(shared_->mu);
    return DisplaysOf(*outputs, shared_->shown);
  }
  bool Show(std::string_view uuid, uint32_t id) override {
    auto outputs = Outputs(*shared_->desk);
    if (!outputs) {
      base::Logf("linuxscreen: %v", outputs.error());
      return false;
    }
    auto pick = PickOutput(*outputs, uuid, id);
    if (!pick) return false;
    std::lock_guard lock(shared_->mu);
    if (pick->connector == ShownConnector(*outputs, shared_->shown)) return false;
    shared_->shown = pick->connector;
    shared_->size = screen::Pixels{pick->pixels_wide, pick->pixels_high};
    ++shared_->shows;
    return true;
  }
  void Watch(screen::Events events) override {
    std::lock_guard lock(shared_->mu);
    shared_->events = std::move(events);
  }
  void Ready(const video::Options& likely) override { shared_->spare->Prepare(Plan(*shared_, likely, true).enc); }

 private:
  std::optional<std::shared_ptr<Session>> TakePrepared() { return ahead_ ? ahead_->Take() : std::nullopt; }

  const std::shared_ptr<Shared> shared_;
  std::shared_ptr<Ahead> ahead_;  // none when no session is made ahead
};

}  // namespace

base::Result<std::shared_ptr<screen::Screen>> New(std::shared_ptr<desktop::Desktop> desktop, Config config) {
  if (!desktop) return base::Fail("no desktop session");
  auto shared = std::make_shared<Shared>();
  shared->desk = std::move(desktop);
  shared->cfg = config;
  shared->stop = shared->desk->StopSignal().Child();
  shared->spare = std::make_shared<vscreen::SpareEncoder>(config.spare_keep);
  return std::shared_ptr<screen::Screen>(std::make_shared<Screen>(std::move(shared)));
}

std::optional<Counts> CountsOf(screen::Session& session) {
  if (auto* s = dynamic_cast<Session*>(&session)) return s->CountsNow();
  return std::nullopt;
}

}  // namespace quillmere::linuxscreen

#pragma once
// libavcodec, libavutil and libswscale, opened the first time a picture is encoded rather
// than when the program starts: their tree of libraries is about a hundred
// objects, which would make every command that never streams slow to start.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "core/base/error.h"

namespace quillmere::vscreen {

// The calls the encoder makes, each taken from the library by its own name.
#define QM_LIBAV_CALLS(X)                                                         \
  X(av_strerror) X(av_log_set_callback) X(av_dict_set) X(av_dict_free)            \
  X(av_frame_alloc) X(av_frame_free) X(av_frame_get_buffer) X(av_frame_make_writable) X(av_buffer_create) \
  X(av_packet_alloc) X(av_packet_free) X(av_packet_unref)                         \
  X(avcodec_find_encoder_by_name) X(avcodec_alloc_context3) X(avcodec_free_context) \
  X(avcodec_open2) X(avcodec_is_open) X(avcodec_send_frame) X(avcodec_receive_packet)        \
  X(av_opt_set_int) X(sws_alloc_context) X(sws_init_context) X(sws_freeContext) X(sws_scale_frame)

struct Libav {
#define QM_LIBAV_FIELD(name) decltype(&::name) name = nullptr;
  QM_LIBAV_CALLS(QM_LIBAV_FIELD)
#undef QM_LIBAV_FIELD
};

// The libraries of the major versions this program was built with, opened
// once; the failure says which library or call is missing.
base::Result<const Libav*> LoadLibav();

}  // namespace quillmere::vscreen

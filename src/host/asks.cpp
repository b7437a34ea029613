/*
 * Turns a phone's JSON into Asks, and Asks into encoder options. CLIENT_INFO builds a fresh Asks,
 * a later SETTINGS changes its frame rate and codec through the same helper, and PictureOptions
 * combines the result with the host's bitrate, threads and relay limit.
 */
#include "host/asks.h"

#include <algorithm>

#include "core/base/json_members.h"

namespace quillmere::host {

namespace {

base::Json Parse(std::span<const uint8_t> payload) {
  auto j = base::ParseJson(base::AsText(payload));
  // Bad JSON and non-objects both become a null value, which callers recognise with is_object.
  return j && j->is_object() ? *j : base::Json();
}

// A JSON integer, held to the 64-bit range; any other number (30.0 included) is of the wrong type.
constexpr base::WholeRule kInteger{.decimals = false};

// Both members are read before either is stored, so a codec of the wrong type leaves the frame
// rate untouched too.
bool SettingsFrom(Asks& asks, const base::Json& j) {
  if (!j.is_object() || j.empty()) return false;
  std::optional<int64_t> fps;
  std::optional<std::string> codec;
  if (auto it = j.find("fps"); it != j.end()) {
    fps = base::WholeNumber(*it, kInteger);
    if (!fps) return false;
  }
  if (auto it = j.find("codec"); it != j.end()) {
    if (!it->is_string()) return false;
    codec = it->get<std::string>();
  }
  const int old_fps = asks.fps;
  const std::string old_codec = asks.codec;
  // 240 becomes 120 and 5 becomes 15. Asking for 240 when 120 is already set therefore counts as
  // no change.
  if (fps) asks.fps = static_cast<int>(std::clamp<int64_t>(*fps, 15, 120));
  if (codec) asks.codec = *codec;
  return asks.fps != old_fps || asks.codec != old_codec;
}

}  // namespace

Asks AsksFromClientInfo(std::span<const uint8_t> payload) {
  const base::Json j = Parse(payload);
  Asks a;
  if (!j.is_object()) return a;
  if (!base::MemberText(j, "client").empty()) {
    a.peer = "computer";
  } else {
    a.peer = base::MemberText(j, "edition") == "ios" ? "ios" : "android";
  }
  a.version = base::MemberText(j, "version");
  a.local_cursor = base::MemberFlag(j, "localCursor", a.local_cursor);
  if (auto it = j.find("decoders"); it != j.end() && it->is_array()) {
    for (const auto& d : *it) a.hevc = a.hevc || (d.is_string() && d.get<std::string>() == "hevc");
  }
  if (auto v = base::FindInt(j, "maxPixels", kInteger)) a.max_pixels = std::max<int64_t>(*v, 0);
  if (auto v = base::FindInt(base::MemberObject(j, "maxPixelsFor"), "avc", kInteger)) {
    a.h264_pixels = std::max<int64_t>(*v, 0);
  }
  if (auto it = j.find("displays"); it != j.end()) {
    const std::string t = base::WriteJson(*it);
    // Judged by its JSON text: 1, true, an object or even an empty array means yes.
    a.displays = t != "0" && t != "false" && t != "null";
  }
  a.display = base::FindText(j, "display");
  if (auto it = j.find("settings"); it != j.end()) SettingsFrom(a, *it);
  return a;
}

bool ApplySettings(Asks& asks, std::span<const uint8_t> payload) {
  if (payload.empty()) return false;
  auto j = base::ParseJson(base::AsText(payload));
  if (!j) return false;
  return SettingsFrom(asks, *j);
}

video::Options PictureOptions(const Asks& a, int bitrate_kbps, int threads, bool relay_limited) {
  video::Options o;
  o.bitrate_kbps = bitrate_kbps;
  o.key_every = 600;
  o.threads = threads;
  o.fps = a.fps;
  // Over a limited relay, an unasked rate (0) and 120 both become 60, while 30 stays.
  if (relay_limited && (o.fps <= 0 || o.fps > 60)) o.fps = 60;
  o.hevc = a.hevc && (a.codec.empty() || a.codec == "auto" || a.codec == "hevc");
  o.pointer = !a.local_cursor;
  o.max_pixels = static_cast<int>(std::min<int64_t>(a.max_pixels, INT32_MAX));
  int64_t h264;
  if (a.h264_pixels > 0) {
    h264 = a.h264_pixels;
  } else if (!a.hevc || a.codec == "h264" || a.peer == "computer") {
    h264 = a.max_pixels;
  } else {
    const int64_t cap = a.peer == "ios" ? 9437184 : 2088960;
    // For an Android phone with HEVC and no H.264 limit of its own, 1000000 is kept, while 8294400
    // or 0 (not asked) gives 2088960.
    h264 = (a.max_pixels >= 1 && a.max_pixels <= cap) ? a.max_pixels : cap;
  }
  o.max_pixels_h264 = static_cast<int>(std::min<int64_t>(h264, INT32_MAX));
  return o;
}

}  // namespace quillmere::host

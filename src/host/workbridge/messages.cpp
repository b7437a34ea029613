#include "host/workbridge/messages.h"

#include "core/base/json.h"

namespace quillmere::host::workbridge {

namespace {

base::Result<base::Json> Object(std::span<const uint8_t> payload) {
  auto j = base::ParseJson(base::AsText(payload));
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("the message is not a JSON object");
  return *j;
}

// A member of the declared type; missing is the zero value, another type an error.
template <class T>
base::Status Member(const base::Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return base::Fail(std::string("\"") + key + "\" is not a boolean");
  } else {
    if (!it->is_string()) return base::Fail(std::string("\"") + key + "\" is not a string");
  }
  out = it->get<T>();
  return base::Ok();
}

// A whole number member that fits 32 bits; missing or anything else is an error.
base::Status Int32Member(const base::Json& j, const char* key, int32_t& out) {
  auto it = j.find(key);
  const bool fits = it != j.end() && ((it->is_number_unsigned() && it->get<uint64_t>() <= INT32_MAX) ||
                                      (it->is_number_integer() && !it->is_number_unsigned() &&
                                       it->get<int64_t>() >= INT32_MIN && it->get<int64_t>() <= INT32_MAX));
  if (!fits) return base::Fail(std::string("\"") + key + "\" is not a whole number of 32 bits");
  out = static_cast<int32_t>(it->get<int64_t>());
  return base::Ok();
}

// Whether the text holds a character below U+0020 or U+007F; bytes that are not UTF-8 pass.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string EncodeHello(const HelloMsg& m) {
  base::Json j = base::Json::object();
  j["caps"] = m.caps;
  j["pastes"] = m.pastes;
  return base::WriteJson(j);
}

std::string EncodeOpen(const OpenMsg& m) {
  base::Json j = base::Json::object();
  j["device"] = m.device;
  j["remote"] = m.remote;
  j["relay"] = m.relay;
  return base::WriteJson(j);
}

std::string EncodeMail(const MailMsg& m) {
  base::Json j = base::Json::object();
  j["what"] = m.what;
  j["device"] = m.device;
  j["note"] = base::Base64Encode(m.note);
  if (m.quiet) j["quiet"] = true;
  if (m.once) j["once"] = true;
  if (m.maybe) j["maybe"] = true;
  return base::WriteJson(j);
}

std::string EncodePath(int path) {
  base::Json j = base::Json::object();
  j["path"] = path == 1 ? "relay" : path == 2 ? "p2p" : "direct";
  return base::WriteJson(j);
}

std::string EncodeRole(const RoleMsg& m) {
  base::Json j = base::Json::object();
  j["watches"] = m.watches;
  j["controls"] = m.controls;
  return base::WriteJson(j);
}

std::string EncodeFollow(const FollowMsg& m) {
  base::Json j = base::Json::object();
  j["x"] = m.x;
  j["y"] = m.y;
  j["w"] = m.w;
  j["h"] = m.h;
  return base::WriteJson(j);
}

base::Result<HelloMsg> DecodeHello(std::span<const uint8_t> payload) {
  auto j = Object(payload);
  if (!j) return base::Fail(j.error());
  HelloMsg m;
  if (auto it = j->find("caps"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("\"caps\" is not an array");
    for (const auto& w : *it) {
      if (!w.is_string()) return base::Fail("\"caps\" holds something other than words");
      m.caps.push_back(w.get<std::string>());
    }
  }
  if (base::Status s = Member(*j, "pastes", m.pastes); !s) return base::Fail(s.error());
  return m;
}

base::Result<OpenMsg> DecodeOpen(std::span<const uint8_t> payload) {
  auto j = Object(payload);
  if (!j) return base::Fail(j.error());
  OpenMsg m;
  for (auto s : {Member(*j, "device", m.device), Member(*j, "remote", m.remote), Member(*j, "relay", m.relay)}) {
    if (!s) return base::Fail(s.error());
  }
  return m;
}

base::Result<MailMsg> DecodeMail(std::span<const uint8_t> payload) {
  auto j = Object(payload);
  if (!j) return base::Fail(j.error());
  MailMsg m;
  std::string note;
  for (auto s : {Member(*j, "what", m.what), Member(*j, "device", m.device), Member(*j, "note", note),
                 Member(*j, "quiet", m.quiet), Member(*j, "once", m.once), Member(*j, "maybe", m.maybe)}) {
    if (!s) return base::Fail(s.error());
  }
  auto bytes = base::Base64Decode(note);
  if (!bytes) return base::Wrap("\"note\"", bytes.error());
  m.note = std::move(*bytes);
  return m;
}

base::Result<int> DecodePath(std::span<const uint8_t> payload) {
  auto j = Object(payload);
  if (!j) return base::Fail(j.error());
  std::string path;
  if (base::Status s = Member(*j, "path", path); !s) return base::Fail(s.error());
  return path == "p2p" ? 2 : path == "relay" ? 1 : 0;
}

base::Result<RoleMsg> DecodeRole(std::span<const uint8_t> payload) {
  auto j = Object(payload);
  if (!j) return base::Fail(j.error());
  RoleMsg m;
  for (auto s : {Member(*j, "watches", m.watches), Member(*j, "controls", m.controls)}) {
    if (!s) return base::Fail(s.error());
  }
  return m;
}

base::Result<FollowMsg> DecodeFollow(std::span<const uint8_t> payload) {
  auto j = Object(payload);
  if (!j) return base::Fail(j.error());
  FollowMsg m;
  for (auto s : {Int32Member(*j, "x", m.x), Int32Member(*j, "y", m.y), Int32Member(*j, "w", m.w),
                 Int32Member(*j, "h", m.h)}) {
    if (!s) return base::Fail(s.error());
  }
  return m;
}

std::vector<std::string> KeptWords(const std::vector<std::string>& words) {
  std::vector<std::string> kept;
  for (const auto& w : words) {
    if (kept.size() == 64) break;
    if (w.empty() || w.size() > 40 || HasControl(w)) continue;
    kept.push_back(w);
  }
  return kept;
}

std::string NoteLabel(const std::string& what) {
  if (what.empty() || what.size() > 120 || HasControl(what)) return "the worker's note";
  return what;
}

}  // namespace quillmere::host::workbridge

/*
 * Builds the payloads of HELLO, PAIRED, STATUS and PONG from values the caller passes in, and
 * keeps no state between calls. HELLO and PAIRED can carry the relay object, whose address
 * PhoneRelay derives from the first configured base. The JSON is written with sorted keys, so the
 * order of the assignments doesn't show in the output; it matters in STATUS, where a later
 * assignment replaces an earlier one.
 */
#include "host/records.h"

#include <cstring>

namespace quillmere::host {

std::optional<RelayInfo> PhoneRelay(const std::vector<std::string>& bases, const std::string& room) {
  if (bases.empty()) return std::nullopt;
  std::string base = bases.front();
  // rfind with position 0 matches at the start alone, which makes it a prefix test. A base with
  // neither prefix goes on unchanged.
  if (base.rfind("https://", 0) == 0) {
    base = "wss://" + base.substr(8);
  } else if (base.rfind("http://", 0) == 0) {
    base = "ws://" + base.substr(7);
  }
  return RelayInfo{room, base + "/v1/phone/" + room};
}

namespace {

base::Json RelayJson(const RelayInfo& r) { return base::Json{{"room", r.room}, {"url", r.url}}; }

}  // namespace

std::string HelloPayload(const Config& cfg, const std::string& host_id_hex, const std::vector<std::string>& caps,
                         const std::string& in_use, const std::optional<RelayInfo>& relay) {
  base::Json j;
  j["build"] = cfg.build;
  j["caps"] = base::Json::array();
  for (const auto& c : caps) j["caps"].push_back(c);
  const std::string os = cfg.Os();
  std::string desktop = cfg.desktop;
  // The fallback applies to linux alone; on another system an empty desktop leaves the key out.
  if (desktop.empty() && os == "linux") desktop = "gnome";
  if (!desktop.empty()) j["desktop"] = desktop;
  j["hostId"] = host_id_hex;
  if (!in_use.empty()) j["inUse"] = in_use;
  j["model"] = cfg.model;
  j["name"] = cfg.name;
  j["os"] = os;
  if (const std::string v = cfg.OsVersion(); !v.empty()) j["osVersion"] = v;
  if (relay) j["relay"] = RelayJson(*relay);
  j["version"] = cfg.version;
  return base::WriteJson(j, base::kJsonSorted);
}

base::Bytes PairedPayload(std::span<const uint8_t> key, const std::string& host_id_hex, const std::string& name,
                          const std::optional<RelayInfo>& relay) {
  base::Json j;
  j["hostId"] = host_id_hex;
  j["name"] = name;
  if (relay) j["relay"] = RelayJson(*relay);
  const std::string text = base::WriteJson(j, base::kJsonSorted);
  // The raw key bytes come first, with no length or separator, so the reader has to know the key's
  // size to find where the JSON starts.
  base::Bytes out(key.begin(), key.end());
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::string StatusPayload(const std::optional<std::string>& message, const base::Json& extra, const StatusFacts& f) {
  base::Json j;
  j["accessibility"] = true;
  j["battery"] = nullptr;
  j["displayMode"] = "mirror";
  j["lidClosed"] = false;
  j["locked"] = f.locked;
  if (message) {
    j["message"] = *message;
  } else if (!f.wait_text.empty()) {
    j["message"] = f.wait_text;
  } else {
    j["message"] = nullptr;
  }
  j["screenRecording"] = true;
  const bool extra_why = extra.is_object() && extra.contains("why");
  // The wait's reason goes with the wait's text, so a caller's message leaves it out.
  if (!message && !f.wait_why.empty() && !extra_why) j["why"] = f.wait_why;
  // The caller's keys replace the fixed ones set above, for example "why" or "locked".
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
  }
  // These two win over the caller's keys.
  if (f.points_w > 0) j["displayPoints"] = base::Json{{"h", f.points_h}, {"w", f.points_w}};
  // Set again because extra may hold its own "message" key, which the loop has just copied over
  // this one.
  if (message) j["message"] = *message;
  return base::WriteJson(j, base::kJsonSorted);
}

base::Bytes PongPayload(std::span<const uint8_t> ping, uint64_t uptime_us) {
  base::Bytes out(16, 0);
  // A ping shorter than 8 bytes isn't copied in part: its half of the answer stays zero.
  if (ping.size() >= 8) std::memcpy(out.data(), ping.data(), 8);
  base::PutU64(out.data() + 8, uptime_us);
  return out;
}

}  // namespace quillmere::host

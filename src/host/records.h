#pragma once
// The payloads of the link's own records that the host writes: HELLO,
// PAIRED, STATUS and PONG. JSON payloads have sorted keys and HTML escaping,
// as a standard encoder writes a map.

#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/json.h"
#include "host/config.h"

namespace quillmere::host {

// {"room": ..., "url": ...} when the host has a relay.
struct RelayInfo {
  std::string room;
  std::string url;
};

// The phone's relay address for the first relay base and the room:
// "https://" becomes "wss://", "http://" becomes "ws://", then "/v1/phone/" and the room.
std::optional<RelayInfo> PhoneRelay(const std::vector<std::string>& bases, const std::string& room);

std::string HelloPayload(const Config& cfg, const std::string& host_id_hex, const std::vector<std::string>& caps,
                         const std::string& in_use, const std::optional<RelayInfo>& relay);
base::Bytes PairedPayload(std::span<const uint8_t> key, const std::string& host_id_hex, const std::string& name,
                          const std::optional<RelayInfo>& relay);

// What STATUS says besides its fixed keys.
struct StatusFacts {
  int points_w = 0, points_h = 0;  // the picture's size in points
  bool locked = false;
  std::string wait_text;  // the current wait's text for the phone, or ""
  std::string wait_why;   // its reason word, or ""
};
// message: the caller's message, or none. extra: the caller's keys.
std::string StatusPayload(const std::optional<std::string>& message, const base::Json& extra, const StatusFacts& f);

// 16 bytes: the first 8 of the ping (8 zeros when it is shorter), then the host's uptime in microseconds.
base::Bytes PongPayload(std::span<const uint8_t> ping, uint64_t uptime_us);

}  // namespace quillmere::host

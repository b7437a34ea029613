#pragma once
// "pairing.json": the host's identity and its paired devices.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/format.h"

namespace quillmere::store {

// One paired peer.
struct Device {
  std::string id;    // 32 lower-case hex digits: the device id of its client hello
  std::string key;   // 64 lower-case hex digits: the key later links of this device prove
  std::string name;  // one display-safe line of at most 64 characters
  base::Time paired_at{};
  base::Time last_seen{};
  std::string kind;  // empty for a phone, else the viewer's computer system

  bool operator==(const Device&) const = default;
};

namespace internal {

struct PairingFile {
  std::string host_id;       // 32 lower-case hex digits
  std::string relay_secret;  // 64 lower-case hex digits
  std::vector<Device> devices;
  bool devices_null = true;  // written as null until a device was ever held
  base::Time first_paired{};  // zero: omitted

  bool operator==(const PairingFile&) const = default;
};

// Keys in the file's order, one space per level, no line end at the end.
std::string PairingText(const PairingFile& f);
// Unknown keys are ignored and a missing key is empty; anything that is not
// the file's shape is an error.
base::Result<PairingFile> ParsePairing(std::string_view text);

// RFC 3339 in local time; the zero time as the zero text older writers used.
std::string FileTime(base::Time t);
base::Result<base::Time> ParseFileTime(std::string_view text);

}  // namespace internal
}  // namespace quillmere::store

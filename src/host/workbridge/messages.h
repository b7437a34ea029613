#pragma once
// The JSON payloads of the worker pipe, written compactly with their keys in
// the declared order, and the rules both sides apply to them: which words
// and labels a worker may give.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quillmere::host::workbridge {

struct HelloMsg {
  std::vector<std::string> caps;
  bool pastes = false;
};
struct OpenMsg {
  std::string device;  // 32 lower-case hex digits
  std::string remote;
  bool relay = false;
};
// A lent link's standing at the per-session host: the picture's watcher, and
// the watcher or a deck link (the links whose clipboard and input count).
struct RoleMsg {
  bool watches = false;
  bool controls = false;
  bool operator==(const RoleMsg&) const = default;
};
// A window's frame in desktop pixels, whose display the link's phone is to be shown.
struct FollowMsg {
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const FollowMsg&) const = default;
};
struct MailMsg {
  std::string what;
  std::string device;
  base::Bytes note;
  bool quiet = false, once = false, maybe = false;
};

std::string EncodeHello(const HelloMsg& m);
std::string EncodeOpen(const OpenMsg& m);
std::string EncodeMail(const MailMsg& m);
// "relay", "p2p" or "direct" for the path values 1, 2 and any other.
std::string EncodePath(int path);
std::string EncodeRole(const RoleMsg& m);
std::string EncodeFollow(const FollowMsg& m);

base::Result<HelloMsg> DecodeHello(std::span<const uint8_t> payload);
base::Result<OpenMsg> DecodeOpen(std::span<const uint8_t> payload);
base::Result<MailMsg> DecodeMail(std::span<const uint8_t> payload);
// The path value of a path message: "p2p" 2, "relay" 1, any other word 0.
base::Result<int> DecodePath(std::span<const uint8_t> payload);
// A missing member is false.
base::Result<RoleMsg> DecodeRole(std::span<const uint8_t> payload);
// Every member is a whole number that fits 32 bits; a frame without one means nothing.
base::Result<FollowMsg> DecodeFollow(std::span<const uint8_t> payload);

// The worker's words as the host takes them: in order, at most 64, without
// empty ones, ones over 40 bytes and ones holding a control character.
std::vector<std::string> KeptWords(const std::vector<std::string>& words);
// A note's label as the host logs it: "what" when it is short and clean, else "the worker's note".
std::string NoteLabel(const std::string& what);

}  // namespace quillmere::host::workbridge

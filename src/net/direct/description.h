#pragma once
// The path description: what one side of a direct-path attempt tells the
// other inside the running link (its certificate's fingerprint, its candidate
// addresses and its NAT kind), or a refusal.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "net/direct/identity.h"
#include "net/direct/udp_socket.h"

namespace quillmere::direct {

inline constexpr size_t kMaxCandidates = 12;
inline constexpr size_t kMaxDescription = 8192;

struct Candidate {
  Endpoint addr;
  std::string kind;  // "host", "srflx" or "prflx"
  // "1.2.3.4:5 host"
  std::string String() const;
};

struct Description {
  Fingerprint fp{};
  std::vector<Candidate> cands;
  std::string nat = "unknown";  // "easy", "hard" or "unknown"

  // Compact JSON: {"v":1,"fp":...,"c":[...],"nat":...}.
  std::string Marshal() const;
};

// {"no":reason,"v":1}: sent instead of a description by a side that will not try.
std::string MarshalRefusal(std::string_view reason);

base::Result<Description> ParseDescription(std::span<const uint8_t> text);

// An IP address text without a zone; IPv4-mapped IPv6 reads as IPv4.
std::optional<Endpoint> ParseAddress(std::string_view text);
// Usable as a candidate: not unspecified, loopback, link-local, multicast or
// the IPv4 broadcast address.
bool Reachable(const Endpoint& addr);

}  // namespace quillmere::direct

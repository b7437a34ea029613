#pragma once
// The pairing link a phone scans or opens, the QR code that carries it, and
// the list of this computer's addresses a phone on the network can link to.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/netif/netif.h"

namespace quillmere::pairlink {

inline constexpr std::string_view kScheme = "pemberlock://pair?";

struct LinkInfo {
  std::string host_id;  // 32 lower-case hex digits
  std::string name;     // as phones list the computer
  std::string room;     // the relay room; used only with relay_on
  std::string os;       // the system's name ("windows", "linux")
  bool relay_on = false;
  int port = 0;
  std::vector<std::string> addrs;  // linkable addresses; none for a relay-only host
};

// Every field but the code, keyed as the link carries them.
std::map<std::string, std::string> PairingFields(const LinkInfo& info);
// "pemberlock://pair?" and the fields with the code ("XXXX-XXXX" or without
// its dash) in URL query form, keys in sorted order.
std::string PairingLink(const LinkInfo& info, std::string_view code);
// URL query encoding of sorted fields: space as "+", reserved bytes as %XX.
std::string QueryEncode(const std::map<std::string, std::string>& fields);

// 4 for an IPv4 address (also one carried in IPv6 as ::ffff:a.b.c.d), 6 for a
// global unicast IPv6 address that is neither private nor site-local, 0 for
// anything else (link-local, unparsable).
int Linkable(std::string_view ip);

// Every IPv4 address of the usable interfaces, then the first two IPv6 ones.
std::vector<std::string> Addresses(const std::vector<netif::Interface>& interfaces);

// A QR code's modules, row by row; true is dark.
struct QrCode {
  int size = 0;
  std::vector<bool> dark;
  bool At(int x, int y) const { return x >= 0 && y >= 0 && x < size && y < size && dark[size_t(y * size + x)]; }
};
// Byte-mode QR code with error correction level M.
base::Result<QrCode> EncodeQr(std::string_view text);
// The code drawn with block characters, two module rows per line, light
// modules drawn so the code shows dark on light on a dark terminal.
std::string QrText(const QrCode& qr);
// A PNG of the code: 10 pixels a module and a light border of 4 modules.
base::Result<std::string> QrPng(const QrCode& qr);

}  // namespace quillmere::pairlink

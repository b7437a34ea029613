/*
 * Turns a computer's details into what a phone scans. PairingFields gathers them, PairingLink adds
 * the code and has QueryEncode write the link, and EncodeQr makes a module grid that QrText or
 * QrPng draws. The fields sit in a sorted map, so equal input gives the same link. Addresses works
 * apart from this, asking Linkable about each address of the interfaces it keeps.
 */
#include "net/pairlink/pairlink.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include "core/base/format.h"
#include "core/base/png.h"

namespace quillmere::pairlink {

std::map<std::string, std::string> PairingFields(const LinkInfo& info) {
  std::map<std::string, std::string> f;
  // Without addresses the key is left out, not sent empty. The joining comma is escaped later, by
  // QueryEncode, to %2C.
  if (!info.addrs.empty()) {
    std::string joined;
    for (const auto& a : info.addrs) joined += (joined.empty() ? "" : ",") + a;
    f["a"] = joined;
  }
  f["id"] = info.host_id;
  f["m"] = "2";
  f["n"] = info.name;
  f["o"] = info.os;
  f["p"] = std::to_string(info.port);
  if (info.relay_on) f["r"] = info.room;
  return f;
}

std::string QueryEncode(const std::map<std::string, std::string>& fields) {
  auto escape = [](std::string_view s) {
    std::string out;
    // Bytes are taken as unsigned so that those from 0x80 up format as two hex digits: "é" becomes
    // %C3%A9.
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += base::Sprintf("%%%02X", c);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + escape(k) + "=" + escape(v);
  return out;
}

std::string PairingLink(const LinkInfo& info, std::string_view code) {
  auto fields = PairingFields(info);
  std::string c(code);
  std::erase(c, '-');
  fields["c"] = c;
  return std::string(kScheme) + QueryEncode(fields);
}

int Linkable(std::string_view ip) {
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return 0;
  auto v4_kind = [](const boost::asio::ip::address_v4::bytes_type& b) {
    return (b[0] == 169 && b[1] == 254) ? 0 : 4;  // link-local 169.254.0.0/16
  };
  if (addr.is_v4()) return v4_kind(addr.to_v4().to_bytes());
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return v4_kind(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes());
  const auto b = v6.to_bytes();
  // The mask 0xc0 keeps the top two bits of the second byte, completing a 10-bit prefix: febf::
  // still matches, as 0xbf & 0xc0 is 0x80.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return 0;  // link-local fe80::/10
  if ((b[0] & 0xfe) == 0xfc) return 0;                  // private fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return 0;  // site-local fec0::/10
  if (v6.is_multicast() || v6.is_loopback() || v6.is_unspecified()) return 0;
  return 6;
}

std::vector<std::string> Addresses(const std::vector<netif::Interface>& interfaces) {
  std::vector<std::string> v4, v6;
  for (const auto& itf : interfaces) {
    if (!itf.up || itf.loopback) continue;
    bool skipped = false;
    // Name prefixes of container and virtual-switch interfaces. The dash in "br-" matters: a plain
    // "br0" is kept.
    for (std::string_view prefix : {"docker", "br-", "veth", "vEthernet"}) {
      skipped = skipped || std::string_view(itf.name).substr(0, prefix.size()) == prefix;
    }
    if (skipped) continue;
    for (const auto& a : itf.addrs) {
      const int kind = Linkable(a);
      if (kind == 4) v4.push_back(a);
      if (kind == 6) v6.push_back(a);
    }
  }
  for (size_t i = 0; i < v6.size() && i < 2; ++i) v4.push_back(v6[i]);
  return v4;
}

base::Result<QrCode> EncodeQr(std::string_view text) {
  const std::string s(text);
  // Cleared so that the message below can't report an errno left by an earlier call.
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) {
    return base::Fail(errno == ERANGE ? std::string("data too long for a QR code")
                                      : base::Sprintf("QR encoding failed (errno %d)", errno));
  }
  QrCode qr;
  qr.size = code->width;
  qr.dark.resize(size_t(qr.size) * size_t(qr.size));
  // Bit 0 is the module's colour; libqrencode keeps other information in the higher bits.
  for (size_t i = 0; i < qr.dark.size(); ++i) qr.dark[i] = (code->data[i] & 1) != 0;
  return qr;
}

std::string QrText(const QrCode& qr) {
  std::string out;
  for (int y = -2; y < qr.size + 2; y += 2) {
    out += "  ";
    for (int x = -2; x <= qr.size + 1; ++x) {
      const bool up = qr.At(x, y), down = qr.At(x, y + 1);
      // Light halves are drawn and dark ones left as background, so dark above light gives the
      // lower half block. At is false outside the grid, which makes the border light, also below
      // the last row of an odd size.
      out += up && down ? " " : up ? "\u2584" : down ? "\u2580" : "\u2588";
    }
    out += "\n";
  }
  return out;
}

base::Result<std::string> QrPng(const QrCode& qr) {
  constexpr int kScale = 10, kBorder = 4;
  const int side = (qr.size + 2 * kBorder) * kScale;
  std::vector<uint8_t> pixels(size_t(side) * size_t(side), 0xff);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // For 21 modules side is 290: pixels 0 to 39 map to -4 to -1, the border, and pixel 40 to
      // module 0.
      if (qr.At(x / kScale - kBorder, y / kScale - kBorder)) pixels[size_t(y) * size_t(side) + size_t(x)] = 0;
    }
  }
  auto png = base::EncodePng(uint32_t(side), uint32_t(side), base::PngPixels::kGray, pixels);
  if (!png) return tl::unexpected(png.error());
  return std::string(png->begin(), png->end());
}

}  // namespace quillmere::pairlink

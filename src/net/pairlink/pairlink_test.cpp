/*
 * Checks the pairing link, the choice of addresses and both drawings of the QR code against fixed
 * expectations. Info supplies one host that the link and PNG tests share. The PNG test goes the
 * whole way, from link to image file and back through the external zbarimg decoder, and is skipped
 * where that tool is missing.
 */
#include "net/pairlink/pairlink.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/temp_dir_testing.h"

namespace quillmere::pairlink {
namespace {

LinkInfo Info() {
  LinkInfo info;
  info.host_id = "0123456789abcdef0123456789abcdef";
  info.name = "Studio PC";
  info.room = "aa11";
  info.os = "linux";
  info.relay_on = true;
  info.port = 52701;
  info.addrs = {"192.168.1.20", "2001:db8::1"};
  return info;
}

TEST(PairingLink, SortedEscapedFields) {
  // The comma between the addresses comes out as %2C and each colon as %3A, and the code loses its
  // dash. The key c sorts between a and id although it is added last.
  EXPECT_EQ(PairingLink(Info(), "Y8Y0-YD7X"),
            "pemberlock://pair?a=192.168.1.20%2C2001%3Adb8%3A%3A1&c=Y8Y0YD7X&id=0123456789abcdef0123456789abcdef&m=2&"
            "n=Studio+PC&o=linux&p=52701&r=aa11");
  LinkInfo far = Info();
  far.addrs.clear();  // a relay-only host lists no addresses
  far.relay_on = false;
  const auto fields = PairingFields(far);
  EXPECT_FALSE(fields.contains("a"));
  EXPECT_FALSE(fields.contains("r"));
  EXPECT_FALSE(fields.contains("c"));
  // The last character is two bytes in UTF-8, hence its two escapes.
  EXPECT_EQ(QueryEncode({{"n", "a&b=c/d\u00e9"}}), "n=a%26b%3Dc%2Fd%C3%A9");
}

TEST(Linkable, JudgesAddresses) {
  struct Case {
    const char* ip;
    int want;
  } cases[] = {
      {"192.168.1.20", 4}, {"169.254.3.4", 0}, {"::ffff:10.0.0.2", 4}, {"::ffff:169.254.1.1", 0},
      {"2001:db8::1", 6},  {"fe80::1", 0},     {"fd00::5", 0},         {"fec0::1", 0},
      {"ff02::1", 0},      {"::1", 0},         {"not-an-ip", 0},       {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Linkable(c.ip), c.want) << c.ip;
}

TEST(Addresses, SkipsVirtualInterfacesAndKeepsTwoIPv6) {
  // The first four interfaces are left out: one is loopback, two match a name prefix, and eth1 is
  // not up.
  const std::vector<netif::Interface> list = {
      {"lo", true, true, {"127.0.0.1", "::1"}},
      {"vEthernet (WSL)", true, false, {"172.20.0.1"}},
      {"docker0", true, false, {"172.17.0.1"}},
      {"eth1", false, false, {"10.9.9.9"}},
      {"wlan0", true, false, {"192.168.1.20", "fe80::2", "2001:db8::a", "2001:db8::b", "2001:db8::c"}},
      {"eth0", true, false, {"10.0.0.5"}},
  };
  // Both IPv4 addresses come first, though wlan0 lists IPv6 ones before eth0 is reached. fe80::2
  // is link-local, and 2001:db8::c is one IPv6 address too many.
  EXPECT_EQ(Addresses(list),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "2001:db8::a", "2001:db8::b"}));
}

TEST(Qr, TextRowsAndBorder) {
  auto qr = EncodeQr("hello");
  ASSERT_TRUE(qr);
  ASSERT_EQ(qr->size, 21);
  const std::string text = QrText(*qr);
  // Row pairs -2, 0, ..., 22 for 21 modules: 13 lines of 2 + 25 characters.
  int lines = 0;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
    const std::string line = text.substr(at, nl - at);
    EXPECT_EQ(line.substr(0, 2), "  ");
    size_t chars = 0;
    // Counts characters, not bytes: UTF-8 continuation bytes have 10 as their top bits, and a
    // block character takes three bytes.
    for (unsigned char c : line) chars += (c & 0xC0) != 0x80;
    EXPECT_EQ(chars, 2u + 25u);
  }
  EXPECT_EQ(lines, 13);
  // The border is light, so the top line opens with full blocks.
  EXPECT_EQ(text.substr(2, 3), "\u2588");
}

TEST(Qr, PngDecodesToTheLink) {
  const std::string link = PairingLink(Info(), "Y8Y0-YD7X");
  auto qr = EncodeQr(link);
  ASSERT_TRUE(qr);
  auto png = QrPng(*qr);
  ASSERT_TRUE(png);
  const base::TempDir temp("qm-qr");
  const auto path = temp / "qr.png";
  ASSERT_TRUE(base::WriteFileAtomic(path, *png));
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg is not installed";
  FILE* p = popen(("zbarimg --raw -q " + base::PathText(path) + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[1024] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  // zbarimg ends its output with a newline.
  EXPECT_EQ(std::string(buf, n), link + "\n");
  // 8000 bytes are more than the largest QR code holds.
  EXPECT_FALSE(EncodeQr(std::string(8000, 'x')));
}

}  // namespace
}  // namespace quillmere::pairlink

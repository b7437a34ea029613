#include "core/netif/netif.h"

#include <gtest/gtest.h>

#include <set>

#include <boost/asio/ip/address.hpp>

namespace quillmere::netif {
namespace {

// Pairing and the host's own-address check read this list: one entry an
// interface, addresses as plain text that parses back to itself, and the
// loopback interface, up and marked, with 127.0.0.1 in the right byte order.
TEST(SystemInterfaces, ListsEachInterfaceOnceWithItsAddresses) {
  const auto list = SystemInterfaces();
  ASSERT_FALSE(list.empty());
  std::set<std::string> names;
  bool loopback = false;
  for (const auto& itf : list) {
    EXPECT_TRUE(names.insert(itf.name).second) << "listed twice: " << itf.name;
    for (const auto& a : itf.addrs) {
      boost::system::error_code ec;
      const auto addr = boost::asio::ip::make_address(a, ec);
      ASSERT_FALSE(ec) << itf.name << ": " << a;
      EXPECT_EQ(addr.to_string(), a) << itf.name;
      if (a == "127.0.0.1") {
        loopback = true;
        EXPECT_TRUE(itf.up) << itf.name;
        EXPECT_TRUE(itf.loopback) << itf.name;
      }
    }
  }
  EXPECT_TRUE(loopback) << "no interface carries 127.0.0.1";
}

}  // namespace
}  // namespace quillmere::netif

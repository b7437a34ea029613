#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "core/netif/netif.h"

namespace quillmere::netif {

std::vector<Interface> SystemInterfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    Interface* itf = nullptr;
    for (auto& i : out) itf = i.name == a->ifa_name ? &i : itf;
    if (itf == nullptr) {
      out.push_back({a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
      itf = &out.back();
    }
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      itf->addrs.push_back(boost::asio::ip::address_v4(b).to_string());
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      itf->addrs.push_back(boost::asio::ip::address_v6(b).to_string());
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace quillmere::netif

#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <cstring>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/base/windows_text.h"
#include "core/netif/netif.h"

namespace quillmere::netif {

std::vector<Interface> SystemInterfaces() {
  std::vector<Interface> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    Interface itf;
    if (a->FriendlyName != nullptr) itf.name = base::Narrow(a->FriendlyName);
    itf.up = a->OperStatus == IfOperStatusUp;
    itf.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa->sa_family == AF_INET) {
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        itf.addrs.push_back(boost::asio::ip::address_v4(b).to_string());
      } else if (sa->sa_family == AF_INET6) {
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        itf.addrs.push_back(boost::asio::ip::address_v6(b).to_string());
      }
    }
    out.push_back(std::move(itf));
  }
  return out;
}

}  // namespace quillmere::netif

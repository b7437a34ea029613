#pragma once
// This computer's network interfaces as the system lists them: where a phone
// on the network can reach it, and which addresses are the computer itself.

#include <string>
#include <vector>

namespace quillmere::netif {

// One network interface as the system lists it.
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addrs;  // text forms, without prefix lengths
};

// The system's interfaces (platform code); none when the system cannot list them.
std::vector<Interface> SystemInterfaces();

}  // namespace quillmere::netif

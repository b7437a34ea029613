/*
 * Reads the IPv4 TCP table with owning process ids and parses it into rows, with proc::SameUser
 * judging each pid it is asked about. ClientSockets ignores its arguments and returns the same
 * full table.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "loopback/table.h"
#include "proc/proc.h"

namespace quillmere::loopback {

TcpTable TcpSockets() {
  auto table = FetchGrowing([](std::vector<uint8_t>& buffer, uint32_t& size) -> uint32_t {
    // ULONG and uint32_t are distinct types, so the size passes through a local; copying it back
    // tells FetchGrowing the size the system asked for.
    ULONG n = size;
    const DWORD status = GetExtendedTcpTable(buffer.data(), &n, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    size = n;
    return status;
  });
  if (!table) return base::Fail(table.error());
  return ParseOwnerPidTable(*table, [](uint32_t pid) { return proc::SameUser(int(pid)); });
}

TcpTable ClientSockets(int, int) { return TcpSockets(); }

}  // namespace quillmere::loopback

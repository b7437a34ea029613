#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "core/proc/proc.h"
#include "net/loopback/table.h"

namespace quillmere::loopback {

namespace {

// One class of the IPv4 table with owning processes. Each question asks for the rows in the one state it needs:
// finding a row's owner costs a look through processes' handles (under wine through every wine process's open
// files, once per row), and on a busy machine most rows are other programs' closing connections.
TcpTable OwnerTable(TCP_TABLE_CLASS rows) {
  auto table = FetchGrowing([rows](std::vector<uint8_t>& buffer, uint32_t& size) -> uint32_t {
    ULONG n = size;
    const DWORD status = GetExtendedTcpTable(buffer.data(), &n, FALSE, AF_INET, rows, 0);
    size = n;
    return status;
  });
  if (!table) return base::Fail(table.error());
  return ParseOwnerPidTable(*table, [](uint32_t pid) { return proc::OwnedByThisUser(int(pid)); });
}

}  // namespace

TcpTable TcpSockets() { return OwnerTable(TCP_TABLE_OWNER_PID_ALL); }

TcpTable ClientSockets(int, int) { return OwnerTable(TCP_TABLE_OWNER_PID_CONNECTIONS); }

TcpTable ListenerSockets() { return OwnerTable(TCP_TABLE_OWNER_PID_LISTENER); }

}  // namespace quillmere::loopback

#include "net/loopback/loopback.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <thread>

#include "core/base/fields.h"
#include "core/base/log.h"
#include "net/loopback/table.h"

namespace quillmere::loopback {

namespace {

using base::Fields;
using base::ParseNumber;

// Once per process: the answer stays no, and one line says why.
void RefusingAll(const base::Error& why) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    base::Logf("loopback: the connection table can't be read (%v); refusing local peers", why);
  }
}

bool Loopback(std::string_view address) {
  // IPv4 in either byte order, or IPv4-mapped 127.0.0.1 as four words in either order.
  return address == "0100007F" || address == "7F000001" || address == "0000000000000000FFFF00000100007F" ||
         address == "00000000000000000000FFFF7F000001";
}

// The address is a view into the parsed line and is valid only as long as that text.
struct Endpoint {
  std::string_view address;
  int port = 0;
};

// The port is hexadecimal: "0100007F:1F90" gives port 8080.
bool SplitEndpoint(std::string_view field, Endpoint& out) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  out.address = field.substr(0, colon);
  return ParseNumber(field.substr(colon + 1), out.port, 16);
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

std::vector<TcpSocket> ParseProcNetTcp(std::string_view text, uint32_t uid) {
  std::vector<TcpSocket> rows;
  bool header = true;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // The last line may lack its newline; without this case npos + 1 would wrap to 0 and the same
    // text would be parsed forever.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    const auto f = Fields(line);
    // The owner's uid is the eighth field, so a shorter line can't be used.
    if (f.size() < 8) continue;
    Endpoint local, remote;
    uint32_t row_uid = 0;
    if (!SplitEndpoint(f[1], local) || !SplitEndpoint(f[2], remote) || !ParseNumber(f[7], row_uid, 10)) continue;
    if (!Loopback(local.address)) continue;
    const bool listening = f[3] == "0A";
    // A listener has no peer yet, so its remote address isn't tested.
    if (!listening && !Loopback(remote.address)) continue;
    rows.push_back({local.port, remote.port, listening, row_uid == uid});
  }
  return rows;
}

std::vector<TcpSocket> ParseOwnerPidTable(std::span<const uint8_t> table,
                                          const std::function<base::Result<bool>(uint32_t pid)>& owned) {
  constexpr size_t kRow = 24;
  std::vector<TcpSocket> rows;
  if (table.size() < 4) return rows;
  const uint32_t count = Le32(table.data());
  std::map<uint32_t, base::Result<bool>> users;  // one test per process in this listing
  for (uint32_t i = 0; i < count; i++) {
    const size_t at = 4 + size_t(i) * kRow;
    // The count comes from the table itself, so a row that would run past the bytes given ends the
    // reading.
    if (at + kRow > table.size()) break;
    const uint8_t* r = table.data() + at;
    const uint32_t state = Le32(r);
    const uint8_t* local_addr = r + 4;
    const uint8_t* remote_addr = r + 12;
    // Addresses are in network order; ports in network order in the low 16 bits.
    const auto loopback = [](const uint8_t* a) { return a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1; };
    // The high byte comes first: bytes 1F 90 make 8080.
    const int local_port = r[8] << 8 | r[9];
    const int remote_port = r[16] << 8 | r[17];
    const uint32_t pid = Le32(r + 20);
    if (!loopback(local_addr)) continue;
    const bool listening = state == 2;
    if (!listening && !loopback(remote_addr)) continue;
    auto it = users.find(pid);
    // Asked only for rows that passed the loopback filters. A failure is remembered too, and marks
    // all rows of that process as not known and not mine.
    if (it == users.end()) it = users.emplace(pid, owned(pid)).first;
    rows.push_back({local_port, remote_port, listening, it->second.value_or(false), it->second.has_value()});
  }
  return rows;
}

base::Result<std::vector<uint8_t>> FetchGrowing(
    const std::function<uint32_t(std::vector<uint8_t>& buffer, uint32_t& size)>& call) {
  constexpr uint32_t kTooSmall = 122;
  constexpr uint32_t kMost = 0x3FFFFFF;
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    uint32_t size = uint32_t(buffer.size());
    const uint32_t status = call(buffer, size);
    if (status == 0) return buffer;
    // Trying again only when the size asked for exceeds the buffer makes every round grow it, so
    // the loop ends at kMost at the latest. A request for 70000 bytes leads to a buffer of 74096.
    if (status == kTooSmall && size > buffer.size() && size <= kMost) {
      // Room to spare for rows added before the next call.
      buffer.assign(size_t(size) + 4096, 0);
      continue;
    }
    return base::Failf("the TCP table can't be read (status %d, %d bytes)", status, size);
  }
}

Told ClientToldIn(const TcpTable& table, int client_port, int server_port) {
  if (!table) {
    RefusingAll(table.error());
    return Told::kNotOurs;
  }
  for (const TcpSocket& s : *table) {
    // Both ends of a local connection can have a row. For client 50000 and server 8080, only the
    // row with local port 50000 names the client's owner; the server's has the ports swapped.
    if (s.listening || s.local != client_port || s.remote != server_port) continue;
    // An owner that can't be told is no refusal yet, as a later reading may name it.
    if (!s.known) return Told::kNotYet;
    return s.mine ? Told::kOurs : Told::kNotOurs;
  }
  return Told::kNotYet;
}

bool ClientIsOursIn(const TcpTable& table, int client_port, int server_port) {
  return ClientToldIn(table, client_port, server_port) == Told::kOurs;
}

bool ClientIsOursReading(const std::function<TcpTable()>& read, int client_port, int server_port,
                         const Patience& patience) {
  const auto until = base::Clock::now() + patience.within;
  for (base::Duration wait = patience.step;; wait *= 2) {
    const Told told = ClientToldIn(read(), client_port, server_port);
    if (told != Told::kNotYet) return told == Told::kOurs;
    const auto now = base::Clock::now();
    // Checked after a reading, so the table is read once even with no patience, and a step of zero
    // can't spin. With a step of 5 ms and 500 ms in all, the waits are 5, 10, 20, 40, 80 and 160
    // ms, then the 185 or so left, before a last reading.
    if (now >= until || wait <= base::Duration::zero()) break;
    std::this_thread::sleep_for(std::min<base::Duration>(wait, until - now));
  }
  // Once per process: what can't be told is refused, as another user's would be.
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    base::Logf("loopback: who made the connection from port %d can't be told within %s; taking it for another user's",
               client_port, patience.within);
  }
  return false;
}

bool ListenerIsOursIn(const TcpTable& table, int port) {
  if (!table) {
    RefusingAll(table.error());
    return false;
  }
  for (const TcpSocket& s : *table) {
    // The first listener row on the port decides; one whose owner is unknown has mine false, and
    // so gives no.
    if (s.listening && s.local == port) return s.mine;
  }
  return false;
}

bool ClientIsOurs(int client_port, int server_port, const Patience& patience) {
  return ClientIsOursReading([&] { return ClientSockets(client_port, server_port); }, client_port, server_port,
                             patience);
}

bool ListenerIsOurs(int port) { return ListenerIsOursIn(ListenerSockets(), port); }

}  // namespace quillmere::loopback

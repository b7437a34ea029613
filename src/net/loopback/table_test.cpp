/*
 * Checks the table code on fixed input, with no real connections: the parsers of the Linux text
 * and the Windows binary table, the questions asked of parsed rows, the repeated reading and the
 * growing buffer. Rows are written as local port, remote port, listening and mine, with an
 * optional fifth field that is false when the owner is unknown. Scripted callbacks stand in for
 * the system and count how often they are called, so the tests pin the number of calls as well as
 * the answers.
 */
#include "net/loopback/loopback.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <mutex>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/log_capture.h"
#include "net/loopback/table.h"

namespace quillmere::loopback {
namespace {


TEST(TableTest, ProcNetTcp) {
  auto v4 = base::ReadFile(QM_TESTDATA "/tcp");
  auto v6 = base::ReadFile(QM_TESTDATA "/tcp6");
  ASSERT_TRUE(v4 && v6);
  const std::vector<TcpSocket> want4 = {
      {8080, 0, true, true},       // listener of this user
      {8081, 0, true, false},      // listener of another user
      {50000, 8080, false, true},  // client end
      {8080, 50000, false, true},  // server end
      {50001, 8080, false, false},
      {50003, 8080, false, true},  // big-endian address form
  };
  // The user id given here decides the fourth field: the same listener rows would swap owners for
  // the user of port 8081.
  EXPECT_EQ(ParseProcNetTcp(*v4, 1000), want4);
  // Only IPv4-mapped 127.0.0.1 counts; ::1 and :: never match a 127.0.0.1 server.
  const std::vector<TcpSocket> want6 = {{50005, 8080, false, true}};
  EXPECT_EQ(ParseProcNetTcp(*v6, 1000), want6);
  EXPECT_TRUE(ParseProcNetTcp("", 0).empty());
}

TEST(TableTest, Questions) {
  // The connection between 50000 and 8080 appears once from each end with different owners, so a
  // lookup that mixed up local and remote would give the wrong answer.
  const TcpTable table = std::vector<TcpSocket>{
      {8080, 0, true, true}, {8081, 0, true, false}, {50000, 8080, false, true}, {8080, 50000, false, false},
      {50001, 8080, false, false}};
  struct Case {
    int client, server;
    bool ours;
  } clients[] = {
      {50000, 8080, true},
      {50001, 8080, false},
      {8080, 50000, false},  // that row is the server's end
      {50002, 8080, false},  // not in the table
  };
  for (const auto& c : clients) EXPECT_EQ(ClientIsOursIn(table, c.client, c.server), c.ours) << c.client;
  EXPECT_TRUE(ListenerIsOursIn(table, 8080));
  EXPECT_FALSE(ListenerIsOursIn(table, 8081));
  EXPECT_FALSE(ListenerIsOursIn(table, 50000)) << "a connection is no listener";
  EXPECT_FALSE(ListenerIsOursIn(table, 9999));
}

TEST(TableTest, UnreadableTableRefusesAndLogsOnce) {
  base::LogCapture capture;
  const TcpTable unreadable = base::Fail("open /proc/net/tcp: permission denied");
  EXPECT_FALSE(ClientIsOursIn(unreadable, 50000, 8080));
  EXPECT_FALSE(ListenerIsOursIn(unreadable, 8080));
  const auto lines = capture.lines();
  // Two questions were asked of the unreadable table, yet only one line may be logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("loopback: the connection table can't be read (open /proc/net/tcp: permission denied); "
                          "refusing local peers"),
            std::string::npos)
      << lines[0];
}

// A connection the table can't tell yet (no row, or no owner for it) is read
// again until the table tells it or the patience runs out; one it tells, as
// ours or not, is answered at the first reading.
TEST(TableTest, AConnectionNotToldYetIsReadAgainWithinThePatience) {
  // no_owner and theirs differ only in the fifth field: the first is worth another reading, the
  // second is a final no.
  const std::vector<TcpSocket> none = {}, no_owner = {{50000, 8080, false, false, false}},
                               ours = {{50000, 8080, false, true}}, theirs = {{50000, 8080, false, false}};
  const TcpTable unreadable = base::Fail("open /proc/net/tcp: permission denied");
  struct Case {
    const char* name;
    std::vector<TcpTable> readings;  // the last one again once these are used up
    bool ours;
    size_t reads;  // 0: as many as the patience gives, more than one
  } cases[] = {
      {"ours at once", {ours}, true, 1},
      {"another user's at once", {theirs}, false, 1},
      {"an unreadable table refuses at once", {unreadable}, false, 1},
      {"no row yet, then ours", {none, none, ours}, true, 3},
      {"no owner yet, then ours", {no_owner, ours}, true, 2},
      {"no owner yet, then another user's", {no_owner, theirs}, false, 2},
      {"never told", {no_owner}, false, 0},
  };
  // Short enough to keep the never-told case quick, yet with room for many 1 ms steps inside the
  // 40 ms limit.
  const Patience patience{.step = std::chrono::milliseconds(1), .within = std::chrono::milliseconds(40)};
  base::LogCapture capture;
  for (const auto& c : cases) {
    size_t reads = 0;
    // Each reading takes the next table and then stays on the last. For "no row yet, then ours"
    // the indexes are 0, 1 and 2, so reads ends at 3.
    const bool got = ClientIsOursReading(
        [&]() -> TcpTable { return c.readings[std::min(reads++, c.readings.size() - 1)]; }, 50000, 8080, patience);
    EXPECT_EQ(got, c.ours) << c.name;
    if (c.reads != 0) {
      EXPECT_EQ(reads, c.reads) << c.name;
    } else {
      // How many readings fit into the patience depends on timing, so only a repeat is required.
      EXPECT_GT(reads, 1u) << c.name;
    }
  }
  bool said = false;
  for (const auto& l : capture.lines()) said |= l.find("who made the connection from port 50000 can't be told") != std::string::npos;
  EXPECT_TRUE(said);
}

// Builds a table as the parser expects it: a 4-byte count, then 24 bytes per row. count is written
// as given, apart from the real number of rows, so that a test can claim more rows than the buffer
// holds.
std::vector<uint8_t> OwnerPidTable(uint32_t count, const std::vector<std::array<uint32_t, 6>>& rows) {
  std::vector<uint8_t> t(4 + rows.size() * 24);
  const auto le = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) t[at + i] = uint8_t(v >> (8 * i));
  };
  const auto addr = [&](size_t at, uint32_t host_order) { base::PutU32(&t[at], host_order); };
  // Ports are stored high byte first, unlike the little-endian state and process id: 8080 is
  // 0x1F90 and becomes 1F 90. The other two bytes of the field stay zero.
  const auto port = [&](size_t at, uint32_t p) {
    t[at] = uint8_t(p >> 8);
    t[at + 1] = uint8_t(p);
  };
  le(0, count);
  for (size_t i = 0; i < rows.size(); i++) {
    const size_t at = 4 + i * 24;
    le(at, rows[i][0]);
    addr(at + 4, rows[i][1]);
    port(at + 8, rows[i][2]);
    addr(at + 12, rows[i][3]);
    port(at + 16, rows[i][4]);
    le(at + 20, rows[i][5]);
  }
  return t;
}

TEST(TableTest, OwnerPidTable) {
  constexpr uint32_t kLo = 0x7F000001, kOther = 0x0A000001;
  // state, local address, local port, remote address, remote port, pid
  const auto t = OwnerPidTable(7, {{2, kLo, 8080, 0, 0, 100},
                                   {5, kLo, 50000, kLo, 8080, 200},
                                   {5, kLo, 50001, kLo, 8080, 100},
                                   {5, kLo, 50002, kOther, 443, 200},
                                   {2, 0, 8081, 0, 0, 100},
                                   {5, kLo, 8080, kLo, 50000, 100},
                                   {5, kLo, 50003, kLo, 8080, 0}});
  std::map<uint32_t, int> asked;
  // Counts the questions per process id; only process 100 runs as this user, and 0 fails as an
  // owner that can't be read.
  const auto same_user = [&](uint32_t pid) -> base::Result<bool> {
    asked[pid]++;
    if (pid == 0) return base::Fail("no process 0");  // the table gave no owner
    return pid == 100;
  };
  const std::vector<TcpSocket> want = {{8080, 0, true, true},
                                       {50000, 8080, false, false},
                                       {50001, 8080, false, true},
                                       {8080, 50000, false, true},
                                       {50003, 8080, false, false, false}};
  EXPECT_EQ(ParseOwnerPidTable(t, same_user), want);
  // Process 100 owns four rows and is still asked about once.
  EXPECT_EQ(asked, (std::map<uint32_t, int>{{0, 1}, {100, 1}, {200, 1}})) << "one test per process per listing";

  // A count past the buffer reads to the buffer's end.
  const auto short_table = OwnerPidTable(1000, {{2, kLo, 8080, 0, 0, 100}});
  EXPECT_EQ(ParseOwnerPidTable(short_table, same_user).size(), 1u);
  // Two bytes can't even hold the count, so the result is empty.
  EXPECT_TRUE(ParseOwnerPidTable(std::vector<uint8_t>{1, 0}, same_user).empty());
}

TEST(TableTest, FetchGrowing) {
  // The first call gets 65536 bytes. After status 122 the next buffer is the needed size plus
  // 4096, so 70000 gives 74096 and 80000 gives 84096. A needed size of 0x4000000 (64 MiB), or one
  // that isn't above the current buffer, ends in failure with no second call.
  struct Case {
    std::string name;
    std::vector<std::pair<uint32_t, uint32_t>> answers;  // status and needed size, per call
    bool ok;
    std::vector<size_t> sizes;  // the buffer size of each call
  } cases[] = {
      {"fits", {{0, 0}}, true, {65536}},
      {"grows between the size query and the retry",
       {{122, 70000}, {0, 72000}},
       true,
       {65536, 74096}},
      {"grows twice", {{122, 70000}, {122, 80000}, {0, 0}}, true, {65536, 74096, 84096}},
      {"a believable size only", {{122, 0x4000000}}, false, {65536}},
      {"a size no larger than the buffer", {{122, 1000}}, false, {65536}},
      {"another failure", {{87, 0}}, false, {65536}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> sizes;
    size_t call = 0;
    auto got = FetchGrowing([&](std::vector<uint8_t>& buffer, uint32_t& size) -> uint32_t {
      sizes.push_back(buffer.size());
      EXPECT_EQ(size, buffer.size());
      // at() throws when the answers are used up, so a call too many can't go unnoticed.
      const auto [status, needed] = c.answers.at(call++);
      if (status != 0) size = needed;
      return status;
    });
    EXPECT_EQ(bool(got), c.ok);
    EXPECT_EQ(sizes, c.sizes);
  }
}

}  // namespace
}  // namespace quillmere::loopback

#include "mcp/stdio.h"

#include <mutex>
#include <string>

#include "base/json.h"
#include "base/tasks.h"

namespace quillmere::mcp {

namespace {

// The next line of at most `max` bytes; longer lines are read to their end and dropped (returned as too long).
enum class Line { kLine, kTooLong, kEnd };
Line ReadLine(std::streambuf& in, std::string& line, size_t max) {
  line.clear();
  bool too_long = false;
  for (;;) {
    const int c = in.sbumpc();
    if (c == std::char_traits<char>::eof()) {
      if (too_long) return Line::kTooLong;
      return line.empty() ? Line::kEnd : Line::kLine;
    }
    if (c == '\n') return too_long ? Line::kTooLong : Line::kLine;
    if (line.size() < max) {
      line += char(c);
    } else {
      too_long = true;
      line.clear();
    }
  }
}

}  // namespace

void RunStdio(const Server& server, std::istream& in, std::ostream& out) {
  std::mutex mu;
  const auto write = [&](const std::string& answer) {
    std::lock_guard lock(mu);
    out << answer << '\n';
    out.flush();
  };
  Server::Session session;
  base::TaskGroup calls;
  std::string line;
  for (;;) {
    const Line got = ReadLine(*in.rdbuf(), line, Server::kMaxBody);
    if (got == Line::kEnd) break;
    if (got == Line::kTooLong) {
      write(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: a message is larger than 4 MiB"}})");
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // The session's client name is set by initialize, which clients finish before they call tools.
    if (line.find("\"tools/call\"") == std::string::npos) {
      if (auto answer = server.Handle(line, session)) write(*answer);
      continue;
    }
    calls.Spawn([&server, &write, mine = session, message = line]() mutable {
      if (auto answer = server.Handle(message, mine)) write(*answer);
    });
  }
  calls.Wait();
}

}  // namespace quillmere::mcp

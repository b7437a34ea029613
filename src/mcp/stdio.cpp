#include "mcp/stdio.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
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
  std::condition_variable all_answered;
  size_t waiting = 0;  // messages taken whose answer has not been written
  const auto write = [&](const std::optional<std::string>& answer) {
    std::lock_guard lock(mu);
    if (answer) {
      out << *answer << '\n';
      out.flush();
    }
    if (--waiting == 0) all_answered.notify_all();
  };
  const auto take = [&] {
    std::lock_guard lock(mu);
    ++waiting;
  };
  auto session = std::make_shared<Server::Session>();
  base::TaskGroup calls;
  std::string line;
  for (;;) {
    const Line got = ReadLine(*in.rdbuf(), line, Server::kMaxBody);
    if (got == Line::kEnd) break;
    take();
    if (got == Line::kTooLong) {
      write(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: a message is larger than 4 MiB"}})");
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
      write(std::nullopt);
      continue;
    }
    // The session's client name is set by initialize, which clients finish before they call tools.
    if (line.find("\"tools/call\"") == std::string::npos) {
      server.Handle(line, session, write);
      continue;
    }
    // The bridge's calls wait for the host's answer: each on a task of its
    // own, so a slow tool does not hold the messages behind it.
    calls.Spawn([&server, &write, mine = std::make_shared<Server::Session>(*session), message = line] {
      server.Handle(message, mine, write);
    });
  }
  calls.Wait();
  std::unique_lock lock(mu);
  all_answered.wait(lock, [&] { return waiting == 0; });
}

}  // namespace quillmere::mcp

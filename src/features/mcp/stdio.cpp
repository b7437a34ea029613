#include "features/mcp/stdio.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/json.h"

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
  // Shared with the answers, which may still be leaving a thread of the
  // caller's as this returns.
  struct Waiting {
    std::mutex mu;
    std::condition_variable all_answered;
    size_t messages = 0;  // taken, and their answer not written
  };
  auto state = std::make_shared<Waiting>();
  const auto write = [state, &out](const std::optional<std::string>& answer) {
    std::lock_guard lock(state->mu);
    if (answer) {
      out << *answer << '\n';
      out.flush();
    }
    if (--state->messages == 0) state->all_answered.notify_all();
  };
  const auto take = [&] {
    std::lock_guard lock(state->mu);
    ++state->messages;
  };
  auto session = std::make_shared<Server::Session>();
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
    // Served where it is read: the caller answers a slow tool call later,
    // from a thread of its own, so it does not hold the messages behind it.
    server.Handle(line, session, write);
  }
  std::unique_lock lock(state->mu);
  state->all_answered.wait(lock, [&] { return state->messages == 0; });
}

}  // namespace quillmere::mcp

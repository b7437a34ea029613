#pragma once
// A local socket between this program's processes: a Unix-domain stream
// socket in the data folder, and the checks that keep other users of the
// computer out of both ends. The serving end runs on the shared loop (an
// idle connection costs no thread); the asking end (a command, a hook) uses
// blocking calls with deadlines.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/loop.h"

namespace quillmere::proc::local {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The asking end's connection.
class Conn {
 public:
  Conn() = default;
  explicit Conn(intptr_t handle) : handle_(handle) {}
  Conn(Conn&& o) noexcept : handle_(o.handle_), shut_(o.shut_.load()) { o.handle_ = -1; }
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  bool Valid() const { return handle_ != -1; }
  // Some bytes (0 at the end of the stream); base::ErrTimeout() past the deadline.
  base::Result<size_t> Read(char* buf, size_t n, Deadline deadline) const;
  base::Status Write(std::string_view data, Deadline deadline) const;
  // Ends both directions, waking a Read blocked on another thread.
  void Shutdown() const;
  // Whether the process at the other end runs as this program's user. Fails
  // closed: a peer whose user cannot be learnt is not ours.
  bool PeerIsUs() const;

 private:
  intptr_t handle_ = -1;
  // Set by Shutdown, for waits that the platform does not wake.
  mutable std::atomic<bool> shut_{false};
};

// Connects to the socket at path, giving up after `within`.
base::Result<Conn> Dial(const std::string& path, std::chrono::milliseconds within);
// Whether the file or folder at path (not followed when a link) belongs to this user.
bool OwnedByUs(const std::string& path);

// How long a command gives the running host to take its question and say the
// first line of its answer: a live host answers at once, so one that says
// nothing in this time is taken for one that hangs. Tests shorten it.
std::chrono::milliseconds AnswerWait();
void SetAnswerWait(std::chrono::milliseconds wait);

// Nothing listens at the path: no host runs there. Its message is for people.
const base::Error& ErrNoListener();
// The host took the connection but said no whole line in time (or closed);
// Ask's failure that wraps it says so for people, with the wait.
const base::Error& ErrNoAnswer();

// A question of one line asked of the host at path: the first line of its
// answer (without its end), what came after that line, and the connection,
// for an answer that goes on. The line comes within `within` and up to
// `most` bytes; otherwise ErrNoListener or ErrNoAnswer.
struct Answer {
  Conn conn;
  std::string line;
  std::string more;
};
base::Result<Answer> Ask(const std::string& path, std::string_view question, size_t most,
                         std::chrono::milliseconds within = AnswerWait());

using Protocol = boost::asio::generic::stream_protocol;
using Acceptor = boost::asio::basic_socket_acceptor<Protocol>;

// One connection a Server accepted, on a strand of the loop: every handler
// runs there, one at a time, and the calls may come from any thread. It
// lives while a handler or a holder keeps it.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(Protocol::socket socket, base::Loop::Strand strand);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const base::Loop::Strand& strand() const { return strand_; }

  // The bytes up to the next line's end (without it) with ok; or what came
  // before the stream ended, `most` bytes came without a line's end, or
  // `within` passed (zero or less: no limit), with why.
  using LineDone = std::function<void(std::string line, base::Status why)>;
  void ReadLine(size_t most, base::Duration within, LineDone done);
  // Reads and drops what comes until the stream ends or `most` bytes in all
  // (those of ReadLine included) came, then calls done.
  void Drain(size_t most, std::function<void()> done);
  // Queues data; writes leave in order. A write not taken within `within`
  // (zero or less: no limit) fails with base::ErrTimeout and ends the stream.
  void Write(std::string data, base::Duration within, std::function<void(base::Status)> done = nullptr);
  // Ends both directions: pending reads and writes fail.
  void Close();

 private:
  struct Out {
    std::string data;
    base::Duration within;
    std::function<void(base::Status)> done;
  };
  void ReadMore(size_t most, base::Clock::time_point until, LineDone done);
  void DrainMore(size_t most, std::function<void()> done);
  void WriteNext();
  void CloseNow();

  base::Loop::Strand strand_;
  Protocol::socket socket_;
  boost::asio::steady_timer read_timer_, write_timer_;
  std::string in_;
  size_t read_total_ = 0;
  std::deque<Out> out_;
  bool closed_ = false;
  bool write_timed_out_ = false;
  uint64_t read_seq_ = 0, write_seq_ = 0;
};

// Listens at a path on the loop, hands each connection of this user's
// processes to the handler and turns every other away: the one place the
// local sockets check their peers, failing closed.
class Server {
 public:
  using Accepted = std::function<void(std::shared_ptr<Stream>)>;
  using Failed = std::function<void(const base::Error&)>;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens at path (an old socket file there is removed first); the file is
  // made owner-only. refused (optional) hears of each stranger turned away,
  // before the stranger's connection is closed. A failed accept stops the
  // server taking connections; failed (optional, else a log line) hears why.
  static base::Result<std::unique_ptr<Server>> Listen(base::Loop& loop, const std::string& path, Accepted accepted,
                                                      std::function<void()> refused = nullptr,
                                                      Failed failed = nullptr);
  // Stops accepting: once it returns no handler is called again. Must not be
  // called from a handler. The socket file stays.
  void Close();

 private:
  struct State;
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quillmere::proc::local

/*
 * Carries files from the `send` command to the running program over a local socket, one JSON
 * object per line each way. The command's side, SendLocal, makes the paths absolute, asks once,
 * then prints what comes back until each queued file has finished. The serving side gives each
 * connection a Sending that passes the paths to the centre, answers with what was queued or
 * skipped, and turns the centre's reports into lines. The Server keeps those connections in a set,
 * and its destructor waits for that set to empty, because they hold a plain reference to it.
 */
#include "features/files/local.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/post.hpp>

#include "core/base/format.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/loop.h"
#include "core/base/path_text.h"
#include "core/proc/local_socket.h"
#include "core/shown/shown.h"
#include "features/files/names.h"

namespace quillmere::files {
namespace {

namespace fs = std::filesystem;
namespace local = proc::local;

// Bounds both directions: the request the server reads and a single line of the answer that
// SendLocal is willing to buffer.
constexpr size_t kLineLimit = 1'048'576;

// SendLocal looks these keys up by the same names, so a change here must be made there too.
base::Json ReportJson(const Report& r) {
  base::Json j = base::Json::object();
  j["Name"] = r.name;
  j["Size"] = r.size;
  j["Acked"] = r.acked;
  j["SavedAs"] = r.saved_as;
  j["Done"] = r.done;
  j["Failed"] = r.failed;
  return j;
}

std::string Line(const base::Json& event) { return base::WriteJson(event) + "\n"; }

// The paths of a request: {"paths": [text, ...]}, the list may be absent or null.
base::Result<std::vector<std::string>> ParseRequest(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("the request is not a JSON object");
  std::vector<std::string> paths;
  auto it = j->find("paths");
  if (it == j->end() || it->is_null()) return paths;
  if (!it->is_array()) return base::Fail("\"paths\" is not a list");
  for (const auto& p : *it) {
    if (!p.is_string()) return base::Fail("\"paths\" holds something other than a text");
    paths.push_back(p.get<std::string>());
  }
  return paths;
}

class Server;

// One connection of the command, on its stream's strand: the request, the
// first answer, then each file's reports as the centre makes them (the
// centre's callback only hands them over, so it never waits on a slow socket).
struct Sending : std::enable_shared_from_this<Sending> {
  Sending(Server& s, std::shared_ptr<local::Stream> st) : server(s), stream(std::move(st)) {}
  Server& server;  // touched only until ended
  const std::shared_ptr<local::Stream> stream;
  int queued = 0;
  int finished = 0;
  bool ended = false;

  void Start(base::Duration request_wait);
  void Request(const std::string& text);
  void Reported(const Report& r);
  // The handler holds a reference to this object, so it outlives the write, and a write that fails
  // ends the connection.
  void Send(const base::Json& event) {
    stream->Write(Line(event), base::Duration::zero(), [self = shared_from_this()](const base::Status& st) {
      if (!st) self->End();
    });
  }
  // Ends once the writes queued have gone.
  void EndAfterWrites() {
    // An empty write takes its turn behind the earlier ones, so its completion means they are
    // through. The connection ends whatever its status.
    stream->Write("", base::Duration::zero(), [self = shared_from_this()](const base::Status&) { self->End(); });
  }
  void End();
};

class Server : public LocalServer {
 public:
  Server(Center& center, std::string path, LocalConfig cfg) : center_(center), path_(std::move(path)), cfg_(cfg) {}
  // The listener closes first, then stopping_ is set under the lock so that Keep admits nobody
  // else. The connections are copied out because End, run on each one's strand, erases from conns_
  // through Forget. The wait returns only when the last has been forgotten, so the loop must still
  // be running then.
  ~Server() override {
    if (listener_) listener_->Close();
    std::vector<std::shared_ptr<Sending>> open;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      open.assign(conns_.begin(), conns_.end());
    }
    for (auto& c : open) boost::asio::post(c->stream->strand(), [c] { c->End(); });
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return conns_.empty(); });
  }

  base::Status Listen() {
    auto listener = local::Server::Listen(
        base::Loop::Shared(), path_, [this](std::shared_ptr<local::Stream> s) { Accepted(std::move(s)); },
        // Mode bits alone would let another user in through a folder made open.
        [path = path_] { base::Logf("files: %s: refused a connection of another user", path); });
    if (!listener) return base::Fail(listener.error());
    listener_ = std::move(*listener);
    return base::Ok();
  }

  Center& center() { return center_; }
  const std::string& path() const { return path_; }

  // False once the server stops.
  bool Keep(const std::shared_ptr<Sending>& c) {
    // The check and the insert share one lock: a connection is either in the set the destructor
    // copies, or is turned away here.
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    conns_.insert(c);
    return true;
  }
  void Forget(const std::shared_ptr<Sending>& c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
    // Notified with the lock still held: the destructor can't get past its wait, and destroy
    // ended_, before this call is over.
    ended_.notify_all();
  }

 private:
  void Accepted(std::shared_ptr<local::Stream> stream) {
    auto c = std::make_shared<Sending>(*this, std::move(stream));
    // A connection that was not kept is closed directly, since End would go on to Forget it.
    if (!Keep(c)) return c->stream->Close();
    c->Start(cfg_.request_wait);
  }

  Center& center_;
  const std::string path_;
  const LocalConfig cfg_;
  std::unique_ptr<local::Server> listener_;
  std::mutex mu_;
  std::condition_variable ended_;
  bool stopping_ = false;
  // Holds an owning reference to each connection until Forget; mu_ guards this set and stopping_.
  std::set<std::shared_ptr<Sending>> conns_;
};

// The request's text: up to its line's end, the end of the stream, the
// deadline or the size limit, whichever comes first.
void Sending::Start(base::Duration request_wait) {
  // The read's status is dropped: whatever text came goes to Request, where one cut short in the
  // middle of its object fails to parse.
  stream->ReadLine(kLineLimit, request_wait, [self = shared_from_this()](std::string text, base::Status) {
    // A read the server's stop ended is no request: the server may be gone.
    if (!self->ended) self->Request(text);
  });
}

void Sending::Request(const std::string& text) {
  auto paths = ParseRequest(text);
  if (!paths) {
    // The parser's message quotes the request: only its start is logged.
    base::Logf("files: %s: a request that can't be read (%s)", server.path(), shown::Line(paths.error().message(), 200));
    return End();
  }
  // One relative path refuses the whole request: for an absolute path, "b/c.txt" and "", the
  // answer lists the last two as skipped and nothing reaches the centre.
  std::vector<std::string> relative;
  for (const auto& p : *paths)
    if (!base::PathFromText(p).is_absolute()) relative.push_back(p);
  if (!relative.empty()) {
    Send({{"skipped", relative}});
    return EndAfterWrites();
  }
  std::vector<fs::path> files;
  for (const auto& p : *paths) files.push_back(base::PathFromText(p));
  // Weak, so that a callback the centre still holds doesn't keep an ended connection alive; its
  // later reports are dropped.
  std::weak_ptr<Sending> weak = shared_from_this();
  auto [count, skipped] = server.center().Send(files, [weak, strand = stream->strand()](const Report& r) {
    // Posted rather than called: Request is itself running on this strand, so queued is set and
    // the first answer written before any Reported runs.
    boost::asio::post(strand, [weak, r] {
      if (auto self = weak.lock()) self->Reported(r);
    });
  });
  queued = count;
  auto [to, takes] = server.center().Peer();
  base::Json first = base::Json::object();
  if (queued != 0) first["queued"] = queued;
  if (!skipped.empty()) first["skipped"] = skipped;
  if (!to.empty()) first["to"] = to;
  if (takes) first["takes"] = true;
  Send(first);
  // With nothing queued no report will come to end the connection, so it ends after this answer.
  if (queued == 0) EndAfterWrites();
}

void Sending::Reported(const Report& r) {
  // A report posted before End may still run after it.
  if (ended) return;
  Send({{"report", ReportJson(r)}});
  // Only a final report counts, done or failed; progress in between does not. With two files
  // queued, the second final report closes the connection.
  if (r.done || !r.failed.empty()) finished++;
  if (finished >= queued) EndAfterWrites();
}

// Reached from a failed write, from the last write's completion and from the server's destructor,
// so only the first call acts. Forget comes last because the server may be gone as soon as it
// returns.
void Sending::End() {
  if (ended) return;
  ended = true;
  stream->Close();
  server.Forget(shared_from_this());
}

std::string Text(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? shown::Line(it->get<std::string>(), 4096) : std::string();
}

// A count that is missing, negative, fractional or not a number reads as 0.
uint64_t Count(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// A path made absolute against the working folder, without "." or ".." parts
// or a trailing separator, so the name a folder is shown by is its own.
base::Result<std::string> Absolute(const std::string& text) {
  std::error_code ec;
  fs::path p = fs::absolute(base::PathFromText(text), ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec, "making absolute", text));
  p = p.lexically_normal();
  // "/a/b/" normalizes with an empty last part, so its parent, "/a/b", is taken. A bare root has
  // no relative path and stays as it is.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return base::PathText(p);
}

}  // namespace

base::Result<std::unique_ptr<LocalServer>> ServeLocal(Center& center, const fs::path& path, LocalConfig cfg) {
  const std::string text = base::PathText(path);
  // On the heap because the listener's callback and the connections keep the server's address. If
  // Listen fails, the destructor finds no listener and no connections.
  auto server = std::make_unique<Server>(center, text, cfg);
  if (base::Status s = server->Listen(); !s) return base::Fail(s.error());
  return std::unique_ptr<LocalServer>(std::move(server));
}

// Units are powers of 1000, so 4'294'967'296 bytes give "4.3 GB"; kilobytes are rounded to whole
// ones, so 1'499 gives "1 kB".
std::string SizeText(uint64_t size) {
  if (size < 1'000) return base::Sprintf("%d bytes", size);
  if (size < 1'000'000) return base::Sprintf("%.0f kB", double(size) / 1e3);
  if (size < 1'000'000'000) return base::Sprintf("%.1f MB", double(size) / 1e6);
  return base::Sprintf("%.1f GB", double(size) / 1e9);
}

base::Status SendLocal(const fs::path& dir, const std::vector<std::string>& paths, std::ostream& out,
                       std::ostream& err, SendLocalConfig cfg) {
  base::Json list = base::Json::array();
  for (const auto& p : paths) {
    auto abs = Absolute(p);
    if (!abs) return base::Fail(abs.error());
    list.push_back(*abs);
  }
  // The first line comes at once; the reports after it as the files go, however long that takes.
  std::string request = Line({{"paths", list}});
  // Ask is given the request without the line end that Line adds.
  request.pop_back();
  auto asked = local::Ask(base::PathText(dir / kSendSocket), request, kLineLimit);
  if (!asked) return base::Fail(asked.error());
  const local::Conn& conn = asked->conn;

  bool answered = false;
  // Stays 0 until the first answer is read, which is why the loop's condition tests it before
  // comparing it with finished.
  uint64_t queued = 0;
  int finished = 0, not_sent = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> shown_at;
  // Puts the first line back in front of the bytes read past it, so the loop below handles it like
  // the others.
  std::string buf = asked->line + "\n" + asked->more;
  // How much of buf is known to hold no line end; the next search starts there instead of going
  // over a long line again.
  size_t scanned = 0;
  char chunk[16384];
  bool open = true;
  while (open && !(queued != 0 && uint64_t(finished) >= queued)) {
    size_t nl = buf.find('\n', scanned);
    if (nl == std::string::npos) {
      scanned = buf.size();
      if (buf.size() > kLineLimit) break;  // a line past the limit ends the answer
      auto n = conn.Read(chunk, sizeof chunk, std::nullopt);
      if (!n || *n == 0) {
        open = false;
        // At the end of the stream, or on a failed read, what is left counts as a last line. There
        // is no line end to drop then, hence the min in the erase below.
        nl = buf.size();
        if (buf.empty()) break;
      } else {
        buf.append(chunk, *n);
        continue;
      }
    }
    const std::string line = buf.substr(0, nl);
    buf.erase(0, std::min(buf.size(), nl + 1));
    scanned = 0;
    auto event = base::ParseJson(line);
    // A line that isn't a JSON object is passed over without counting towards anything.
    if (!event || !event->is_object()) continue;
    auto report = event->find("report");
    if (report != event->end() && report->is_object()) {
      const std::string name = Text(*report, "Name");
      const uint64_t size = Count(*report, "Size");
      const std::string failed = Text(*report, "Failed");
      auto done = report->find("Done");
      if (done != report->end() && done->is_boolean() && done->get<bool>()) {
        out << base::Sprintf("  %s (%s): saved on the phone as %s\n", name, SizeText(size), Text(*report, "SavedAs"));
        finished++;
      } else if (!failed.empty()) {
        err << base::Sprintf("  %s: not sent, %s\n", name, failed);
        finished++;
        // Failed files count as finished too, so the loop still ends, while not_sent makes the
        // command fail at its end.
        not_sent++;
      } else if (size != 0) {
        // A name's first progress line is printed at once, later ones only when more than
        // progress_every has passed. Size is not 0 here, so the division holds: 500'000 acked of
        // 2'000'000 prints 25%.
        const auto now = std::chrono::steady_clock::now();
        auto it = shown_at.find(name);
        if (it == shown_at.end() || now - it->second > cfg.progress_every) {
          shown_at[name] = now;
          out << base::Sprintf("  %s: %d%%\n", name, Count(*report, "Acked") * 100 / size);
        }
      }
      out.flush();
      continue;
    }
    // Any object without a report is taken as the answer to the request.
    answered = true;
    auto skipped = event->find("skipped");
    if (skipped != event->end() && skipped->is_array()) {
      for (const auto& s : *skipped) {
        err << base::Sprintf("Not sent: %s\n", s.is_string() ? shown::Line(s.get<std::string>(), 4096) : "");
        not_sent++;
      }
    }
    queued = Count(*event, "queued");
    // The reasons for skipped files have already gone to err by now.
    if (queued == 0) return base::Fail("nothing to send");
    auto takes = event->find("takes");
    if (takes != event->end() && takes->is_boolean() && takes->get<bool>()) {
      out << base::Sprintf("Sending %d file(s) to %s\u2026\n", queued, Text(*event, "to"));
    } else {
      out << base::Sprintf("%d file(s) wait for your phone: they go as soon as it links (Ctrl+C leaves them waiting).\n",
                           queued);
    }
    out.flush();
  }
  // A host that closed without answering sent nothing either.
  if (!answered || uint64_t(finished) < queued) return base::Fail("the host stopped before the files were sent");
  // Reached with every queued file finished; one skipped or failed file is enough to fail the
  // command, even if the others were saved.
  if (not_sent > 0) return base::Failf("%d file(s) not sent", not_sent);
  return base::Ok();
}

}  // namespace quillmere::files

#include "files/local.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/tasks.h"
#include "files/names.h"
#include "proc/local_socket.h"
#include "shown/shown.h"

namespace quillmere::files {
namespace {

namespace fs = std::filesystem;
namespace local = proc::local;

constexpr size_t kLineLimit = 1'048'576;

fs::path FromText(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// The reports of one connection's files, collected under the centre's lock
// and written by the connection's own task, so the centre never waits on a
// slow socket.
struct Relay {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Report> list;
  bool stopped = false;

  void Add(const Report& r) {
    std::lock_guard lock(mu);
    list.push_back(r);
    cv.notify_one();
  }
  // What came since the last take; empty once stopped.
  std::vector<Report> Take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopped || !list.empty(); });
    if (stopped) return {};
    return std::exchange(list, {});
  }
  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  }
};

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

class Server : public LocalServer {
 public:
  Server(Center& center, std::string path, std::unique_ptr<local::Listener> listener, LocalConfig cfg)
      : center_(center), path_(std::move(path)), listener_(std::move(listener)), cfg_(cfg) {
    tasks_.Spawn([this] { Accept(); });
  }
  ~Server() override {
    listener_->Close();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto* c : conns_) c->Shutdown();
      for (auto& r : relays_) r->Stop();
    }
    tasks_.Wait();
  }

 private:
  void Accept() {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) {
        std::lock_guard lock(mu_);
        if (!stopping_) base::Logf("files: %s: %v", path_, conn.error());
        return;
      }
      // Mode bits alone would let another user in through a folder made open.
      if (!conn->PeerIsUs()) {
        base::Logf("files: %s: refused a connection of another user", path_);
        continue;
      }
      auto shared = std::make_shared<local::Conn>(std::move(*conn));
      std::lock_guard lock(mu_);
      if (stopping_) return;
      conns_.insert(shared.get());
      tasks_.Spawn([this, shared] {
        Serve(*shared);
        std::lock_guard lock(mu_);
        conns_.erase(shared.get());
      });
    }
  }

  // The request's text: up to its line's end, the end of the stream, the
  // deadline or the size limit, whichever comes first.
  std::string ReadRequest(const local::Conn& conn) {
    const auto deadline = std::chrono::steady_clock::now() + cfg_.request_wait;
    std::string got;
    char buf[16384];
    while (got.size() < kLineLimit && got.find('\n') == std::string::npos) {
      auto n = conn.Read(buf, std::min(sizeof buf, kLineLimit - got.size()), deadline);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    if (size_t nl = got.find('\n'); nl != std::string::npos) got.resize(nl);
    return got;
  }

  void Serve(const local::Conn& conn) {
    auto paths = ParseRequest(ReadRequest(conn));
    if (!paths) {
      // The parser's message quotes the request: only its start is logged.
      base::Logf("files: %s: a request that can't be read (%s)", path_, shown::Line(paths.error().message(), 200));
      return;
    }
    std::vector<std::string> relative;
    for (const auto& p : *paths)
      if (!FromText(p).is_absolute()) relative.push_back(p);
    if (!relative.empty()) {
      (void)conn.Write(Line({{"skipped", relative}}), std::nullopt);
      return;
    }
    auto relay = std::make_shared<Relay>();
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      relays_.insert(relay);
    }
    std::vector<fs::path> files;
    for (const auto& p : *paths) files.push_back(FromText(p));
    auto [queued, skipped] = center_.Send(files, [relay](const Report& r) { relay->Add(r); });
    auto [to, takes] = center_.Peer();
    base::Json first = base::Json::object();
    if (queued != 0) first["queued"] = queued;
    if (!skipped.empty()) first["skipped"] = skipped;
    if (!to.empty()) first["to"] = to;
    if (takes) first["takes"] = true;
    if (conn.Write(Line(first), std::nullopt)) {
      for (int finished = 0; finished < queued;) {
        std::vector<Report> reports = relay->Take();
        if (reports.empty()) break;  // stopping
        bool failed = false;
        for (const Report& r : reports) {
          if (!conn.Write(Line({{"report", ReportJson(r)}}), std::nullopt)) {
            failed = true;
            break;
          }
          if (r.done || !r.failed.empty()) finished++;
        }
        if (failed) break;
      }
    }
    std::lock_guard lock(mu_);
    relays_.erase(relay);
  }

  Center& center_;
  const std::string path_;
  const std::unique_ptr<local::Listener> listener_;
  const LocalConfig cfg_;
  std::mutex mu_;
  bool stopping_ = false;
  std::set<const local::Conn*> conns_;
  std::set<std::shared_ptr<Relay>> relays_;
  base::TaskGroup tasks_;
};

std::string Text(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? shown::Line(it->get<std::string>(), 4096) : std::string();
}

uint64_t Count(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// A path made absolute against the working folder, without "." or ".." parts
// or a trailing separator, so the name a folder is shown by is its own.
base::Result<std::string> Absolute(const std::string& text) {
  std::error_code ec;
  fs::path p = fs::absolute(FromText(text), ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec, "making absolute", text));
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return PathText(p);
}

}  // namespace

base::Result<std::unique_ptr<LocalServer>> ServeLocal(Center& center, const fs::path& path, LocalConfig cfg) {
  const std::string text = PathText(path);
  auto listener = local::Listen(text);
  if (!listener) return base::Fail(listener.error());
  return std::unique_ptr<LocalServer>(std::make_unique<Server>(center, text, std::move(*listener), cfg));
}

std::string SizeText(uint64_t size) {
  if (size < 1'000) return base::Sprintf("%d bytes", size);
  if (size < 1'000'000) return base::Sprintf("%.0f kB", double(size) / 1e3);
  if (size < 1'000'000'000) return base::Sprintf("%.1f MB", double(size) / 1e6);
  return base::Sprintf("%.1f GB", double(size) / 1e9);
}

base::Status SendLocal(const fs::path& dir, const std::vector<std::string>& paths, std::ostream& out,
                       SendLocalConfig cfg) {
  base::Json list = base::Json::array();
  for (const auto& p : paths) {
    auto abs = Absolute(p);
    if (!abs) return base::Fail(abs.error());
    list.push_back(*abs);
  }
  auto conn = local::Dial(PathText(dir / kSendSocket), std::chrono::seconds(2));
  if (!conn) return base::Fail("Quillmere isn't running here: start it first (quillmere-host run)");
  if (auto s = conn->Write(Line({{"paths", list}}), std::nullopt); !s) return s;

  bool answered = false;
  uint64_t queued = 0;
  int finished = 0, not_sent = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> shown_at;
  std::string buf;
  size_t scanned = 0;
  char chunk[16384];
  bool open = true;
  while (open && !(queued != 0 && uint64_t(finished) >= queued)) {
    size_t nl = buf.find('\n', scanned);
    if (nl == std::string::npos) {
      scanned = buf.size();
      if (buf.size() > kLineLimit) break;  // a line past the limit ends the answer
      auto n = conn->Read(chunk, sizeof chunk, std::nullopt);
      if (!n || *n == 0) {
        open = false;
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
        out << base::Sprintf("  %s: not sent, %s\n", name, failed);
        finished++;
        not_sent++;
      } else if (size != 0) {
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
    answered = true;
    auto skipped = event->find("skipped");
    if (skipped != event->end() && skipped->is_array()) {
      for (const auto& s : *skipped) {
        out << base::Sprintf("Not sent: %s\n", s.is_string() ? shown::Line(s.get<std::string>(), 4096) : "");
        not_sent++;
      }
    }
    queued = Count(*event, "queued");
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
  if (not_sent > 0) return base::Failf("%d file(s) not sent", not_sent);
  return base::Ok();
}

}  // namespace quillmere::files

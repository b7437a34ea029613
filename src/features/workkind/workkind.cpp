#include "features/workkind/workkind.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>

#include "core/base/ascii.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/path_text.h"
#include "core/base/unicode.h"

namespace quillmere::workkind {

std::string_view KindsText();

namespace {

struct Hit {
  std::string kind, app;
};

// One system's matcher: exact entries and prefixes.
struct Lists {
  std::map<std::string, Hit, std::less<>> exact;
  std::vector<std::pair<std::string, Hit>> prefixes;
};

struct Table {
  std::map<std::string, Lists, std::less<>> systems;
  std::vector<Case> cases;
};

const Table& Kinds() {
  static const Table table = [] {
    auto doc = base::ParseJson(KindsText());
    if (!doc || !doc->is_object()) base::Fatal("kinds.json: " + (doc ? std::string("not an object") : doc.error().message()));
    Table t;
    std::vector<std::string> kind_only;
    if (const auto k = doc->find("kindOnly"); k != doc->end() && k->is_array()) {
      for (const auto& id : *k) kind_only.push_back(id.get<std::string>());
    }
    for (const char* system : {"mac", "windows", "linux"}) {
      const auto sec = doc->find(system);
      if (sec == doc->end() || !sec->is_object()) continue;
      Lists& lists = t.systems[system];
      for (const auto& [kind, apps] : sec->items()) {
        for (const auto& [app, entries] : apps.items()) {
          const bool only = std::find(kind_only.begin(), kind_only.end(), app) != kind_only.end();
          const Hit hit{kind, only ? std::string() : app};
          for (const auto& e : entries) {
            std::string entry = base::ToLower(e.get<std::string>());
            if (!entry.empty() && entry.back() == '*') {
              entry.pop_back();
              lists.prefixes.emplace_back(std::move(entry), hit);
            } else {
              lists.exact.emplace(std::move(entry), hit);
            }
          }
        }
      }
    }
    if (const auto cs = doc->find("cases"); cs != doc->end() && cs->is_array()) {
      for (const auto& c : *cs) {
        t.cases.push_back({c.at("system").get<std::string>(), c.at("id").get<std::string>(),
                           c.at("exe").get<std::string>(), c.at("kind").get<std::string>(),
                           c.at("app").get<std::string>()});
      }
    }
    return t;
  }();
  return table;
}

bool EndsWithNoCase(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && base::ToLower(s.substr(s.size() - end.size())) == end;
}

std::string LastPart(std::string_view p) {
  const size_t at = p.find_last_of("\\/");
  return std::string(at == std::string_view::npos ? p : p.substr(at + 1));
}

void Add(std::vector<std::string>& out, std::string c) {
  if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
}

bool SnapHalf(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace


std::vector<Case> TableCases() { return Kinds().cases; }

std::vector<std::string> Candidates(std::string_view system, std::string_view id, std::string_view program) {
  if (id.rfind("window:", 0) == 0) id = {};
  std::vector<std::string> out;
  if (system == "windows") {
    Add(out, std::string(id));
    if (id.find_first_of("\\/") != std::string_view::npos) Add(out, LastPart(id));
    Add(out, LastPart(program));
  } else if (system == "linux") {
    std::string app(id);
    if (app.size() > 8 && EndsWithNoCase(app, ".desktop")) app.resize(app.size() - 8);
    Add(out, app);
    if (const size_t u = app.find('_'); u != std::string::npos && app.find('_', u + 1) == std::string::npos) {
      const std::string snap = app.substr(0, u), half = app.substr(u + 1);
      if (SnapHalf(snap) && SnapHalf(half) && (snap == half || program.rfind("/snap/", 0) == 0)) Add(out, half);
    }
    Add(out, LastPart(program));
  } else {
    Add(out, std::string(id));
  }
  return out;
}

Matched Match(std::string_view system, const std::vector<std::string>& candidates) {
  const auto& systems = Kinds().systems;
  const auto sec = systems.find(system);
  if (sec == systems.end()) return {"other", "", -1};
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string c = base::ToLower(candidates[i]);
    const Hit* hit = nullptr;
    if (const auto it = sec->second.exact.find(c); it != sec->second.exact.end()) {
      hit = &it->second;
    } else {
      size_t longest = 0;
      for (const auto& [prefix, h] : sec->second.prefixes) {
        if (prefix.size() > longest && c.rfind(prefix, 0) == 0) {
          longest = prefix.size();
          hit = &h;
        }
      }
    }
    if (hit) return {hit->kind, hit->app, int(i)};
  }
  return {"other", "", -1};
}

std::string Program(const std::string& proc_root, int64_t pid) {
  if (proc_root.empty() || pid <= 0) return "";
  namespace fs = std::filesystem;
  const fs::path dir = base::PathFromText(proc_root) / std::to_string(pid);
  std::error_code ec;
  std::string target = base::PathText(fs::read_symlink(dir / "exe", ec));
  if (!ec) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.size() >= kDeleted.size() && target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      target.resize(target.size() - kDeleted.size());
    }
    if (!target.empty()) return target;
  }
  std::ifstream comm(dir / "comm");
  std::string name;
  std::getline(comm, name);
  return std::string(base::TrimAscii(name, " \t\r\n"));
}

Fronted Front(const apps::Focus& focus, std::string_view system, const std::string& proc_root) {
  if (focus.overview) return {"system", "", {}, -1, true};
  if (!focus.window) return {"none", "", {}, -1, true};
  std::string program = focus.window->exe;
  if (program.empty()) program = Program(proc_root, focus.window->pid);
  Fronted f;
  f.candidates = Candidates(system, focus.window->app, program);
  const Matched m = Match(system, f.candidates);
  f.kind = m.kind;
  f.app = m.app;
  f.index = m.index;
  return f;
}

std::string Encode(std::string_view kind, std::string_view app, int level) {
  base::Json j = base::Json::object();
  if (level >= 2 && !app.empty()) j["app"] = app;
  j["kind"] = kind;
  return base::WriteJson(j, base::kJsonStandard);
}

Service::Service(std::shared_ptr<apps::FocusSource> focus, Config config) : focus_(std::move(focus)), config_(std::move(config)) {
  using namespace std::chrono_literals;
  if (config_.system.empty()) config_.system = "windows";
  if (config_.every <= base::Duration::zero()) config_.every = 10s;
  if (config_.gap <= base::Duration::zero()) config_.gap = 1s;
  if (config_.settle <= base::Duration::zero()) config_.settle = 1s;
  (void)Kinds();  // a table that does not parse stops the program at start
  // The focus source only offers a queue to wait on, so one task waits there
  // and hands each change on as work.
  service_.Spawn([this](std::stop_token) {
    while (focus_->Changes().Pop(service_.context())) service_.Work([this](std::stop_token) { FrontChange(); });
  });
}

Service::~Service() {
  service_.Stop();
  for (auto& [_, w] : watchers_) w.outbox->Close();
}

void Service::Want(const std::shared_ptr<Client>& client, int level) {
  level = std::clamp(level, 0, 2);
  service_.Work([this, client, level](std::stop_token) {
    const auto it = watchers_.find(client.get());
    if (level > 0 && it == watchers_.end()) {
      auto send = [c = client](std::span<const uint8_t> p) { return c->SendWorkKind(p); };
      watchers_[client.get()] = Watcher{client, fanout::Outbox::New(send), level, ""};
    } else if (level > 0) {
      if (it->second.level == level) return;
      it->second.level = level;
    } else {
      if (it == watchers_.end()) return;
      it->second.outbox->Close();
      watchers_.erase(it);
    }
    Replan();
  });
}

void Service::Sync() {
  // A run dropped because the service stopped breaks the promise: nothing is left to wait for.
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  service_.Work([done](std::stop_token) { done->set_value(); });
  ran.wait();
}

void Service::Replan() {
  if (watchers_.empty()) {
    ticking_ = false;
    tick_.CancelWork();
    held_.reset();
    return;
  }
  if (!ticking_) {
    ticking_ = true;
    Tick();
  }
  Check();
}

void Service::Tick() {
  tick_.ArmWork(config_.every, [this](std::stop_token) {
    if (!ticking_) return;  // fired as the last phone went
    Tick();
    Check();
  });
}

void Service::FrontChange() {
  if (!ticking_) return;
  const auto since = base::Clock::now() - last_check_;
  if (since >= config_.gap) {
    Check();
  } else if (!checking_) {
    checking_ = true;
    check_.ArmWork(config_.gap - since, [this](std::stop_token) {
      checking_ = false;
      if (!watchers_.empty()) Check();
    });
  }
}

void Service::Check() {
  last_check_ = base::Clock::now();
  auto focus = focus_->Now();
  if (!focus) {
    ++failures_;
    if (failures_ == 1) base::Logf("work kind: the window in front: %v", focus.error());
    if (failures_ == 2) {
      held_.reset();
      for (auto& [_, w] : watchers_) {
        if (w.last.empty()) continue;
        w.last = Encode("none", "", w.level);
        w.outbox->Put(std::make_shared<const std::vector<uint8_t>>(w.last.begin(), w.last.end()));
      }
    }
    return;
  }
  if (failures_ > 0) {
    failures_ = 0;
    base::Log("work kind: the desktop's shell answers again");
  }
  const Fronted f = Front(*focus, config_.system, config_.proc_root);
  const bool hold = Hold(f);
  for (auto& [_, w] : watchers_) {
    std::string payload = Encode(f.kind, f.app, w.level);
    if (payload == w.last || (hold && !w.last.empty())) continue;
    w.last = std::move(payload);
    w.outbox->Put(std::make_shared<const std::vector<uint8_t>>(w.last.begin(), w.last.end()));
  }
}

bool Service::Hold(const Fronted& f) {
  const auto now = base::Clock::now();
  if (!f.passing) {
    held_.reset();
    return false;
  }
  if (held_ != f.kind) {
    held_ = f.kind;
    held_since_ = now;
  }
  if (now - held_since_ >= config_.settle) return false;
  if (!rechecking_) {
    rechecking_ = true;
    recheck_.ArmWork(held_since_ + config_.settle - now, [this](std::stop_token) {
      rechecking_ = false;
      if (!watchers_.empty()) Check();
    });
  }
  return true;
}

}  // namespace quillmere::workkind

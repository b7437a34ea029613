#include "features/apps/answers.h"

#include <limits>

#include "core/base/format.h"
#include "core/base/json.h"

namespace quillmere::apps {

namespace {

using base::Json;

// Reads one JSON value after another into fields; the first mismatch is kept.
class Reader {
 public:
  explicit Reader(const Json& j) : j_(j) {}

  const Json* Field(const char* key, bool (Json::*is)() const, const char* what) {
    if (!ok()) return nullptr;
    const auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    if (!((*it).*is)()) {
      error_ = base::Sprintf("the key %q is not %s", key, what);
      return nullptr;
    }
    return &*it;
  }
  void Text(const char* key, std::string* out) {
    if (auto* v = Field(key, &Json::is_string, "text")) *out = v->get<std::string>();
  }
  void Flag(const char* key, bool* out) {
    if (auto* v = Field(key, &Json::is_boolean, "true or false")) *out = v->get<bool>();
  }
  template <class T>
  void Number(const char* key, T* out) {
    const Json* v = Field(key, &Json::is_number, "a number");
    if (v == nullptr) return;
    if (v->is_number_unsigned()) {
      const auto u = v->get<uint64_t>();
      if (u <= uint64_t(std::numeric_limits<T>::max())) {
        *out = T(u);
        return;
      }
    } else if (v->is_number_integer()) {
      const auto i = v->get<int64_t>();
      if (i >= 0 || std::numeric_limits<T>::is_signed) {
        *out = T(i);
        return;
      }
    }
    error_ = base::Sprintf("the key %q is not a whole number of its range", key);
  }
  template <class T, class Fn>
  void List(const char* key, std::vector<T>* out, Fn read) {
    const Json* v = Field(key, &Json::is_array, "a list");
    if (v == nullptr) return;
    for (const auto& item : *v) {
      auto r = read(item);
      if (!r) {
        error_ = r.error().message();
        return;
      }
      out->push_back(std::move(*r));
    }
  }

  bool ok() const { return error_.empty(); }
  base::Status status() const { return ok() ? base::Ok() : base::Status(base::Fail(error_)); }

 private:
  const Json& j_;
  std::string error_;
};

base::Result<Json> Parse(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Wrap("the shell's answer", j.error());
  return j;
}

base::Status Object(const Json& j, const char* what) {
  if (j.is_object()) return base::Ok();
  return base::Fail(base::Sprintf("the shell's answer: %s is not an object", what));
}

template <class T, class Fn>
base::Result<std::vector<T>> ListOf(std::string_view text, Fn read) {
  auto j = Parse(text);
  if (!j) return base::Fail(j.error());
  std::vector<T> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return base::Fail("the shell's answer is not a list");
  for (const auto& item : *j) {
    auto r = read(item);
    if (!r) return base::Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

base::Result<RunningApp> Running(const Json& j) {
  if (auto s = Object(j, "an app"); !s) return base::Fail(s.error());
  RunningApp a;
  Reader r(j);
  r.Text("id", &a.id);
  r.Text("name", &a.name);
  r.Text("path", &a.path);
  r.Number("pid", &a.pid);
  r.Flag("active", &a.active);
  r.Flag("hidden", &a.hidden);
  r.Number("time", &a.time);
  r.List("pids", &a.pids, [](const Json& p) -> base::Result<int64_t> {
    if (!p.is_number_integer()) return base::Fail("the key \"pids\" holds something other than whole numbers");
    return p.get<int64_t>();
  });
  if (auto s = r.status(); !s) return base::Wrap("the shell's answer", s.error());
  return a;
}

base::Result<InstalledApp> Installed(const Json& j) {
  if (auto s = Object(j, "an app"); !s) return base::Fail(s.error());
  InstalledApp a;
  Reader r(j);
  r.Text("id", &a.id);
  r.Text("name", &a.name);
  r.Text("path", &a.path);
  if (auto s = r.status(); !s) return base::Wrap("the shell's answer", s.error());
  return a;
}

base::Result<Window> WindowOf(const Json& j) {
  if (auto s = Object(j, "a window"); !s) return base::Fail(s.error());
  Window w;
  Reader r(j);
  r.Number("id", &w.id);
  r.Number("pid", &w.pid);
  r.Text("app", &w.app);
  r.Text("appName", &w.app_name);
  r.Text("title", &w.title);
  r.Number("x", &w.x);
  r.Number("y", &w.y);
  r.Number("w", &w.w);
  r.Number("h", &w.h);
  r.Number("monitor", &w.monitor);
  r.Number("space", &w.space);
  r.Flag("minimized", &w.minimized);
  r.Flag("focused", &w.focused);
  r.Text("exe", &w.exe);
  if (auto s = r.status(); !s) return base::Wrap("the shell's answer", s.error());
  return w;
}

base::Result<Monitor> MonitorOf(const Json& j) {
  if (auto s = Object(j, "a monitor"); !s) return base::Fail(s.error());
  Monitor m;
  Reader r(j);
  r.Number("x", &m.x);
  r.Number("y", &m.y);
  r.Number("w", &m.w);
  r.Number("h", &m.h);
  r.Flag("primary", &m.primary);
  if (auto s = r.status(); !s) return base::Wrap("the shell's answer", s.error());
  return m;
}

base::Result<AppWindow> AppWindowOf(const Json& j) {
  if (auto s = Object(j, "a window"); !s) return base::Fail(s.error());
  AppWindow w;
  Reader r(j);
  r.Number("n", &w.n);
  r.Text("title", &w.title);
  r.Flag("minimized", &w.minimized);
  if (auto s = r.status(); !s) return base::Wrap("the shell's answer", s.error());
  return w;
}

}  // namespace

base::Result<std::vector<RunningApp>> ReadRunning(std::string_view json) { return ListOf<RunningApp>(json, Running); }

base::Result<std::vector<InstalledApp>> ReadInstalled(std::string_view json) {
  return ListOf<InstalledApp>(json, Installed);
}

base::Result<Windows> ReadWindows(std::string_view json) {
  auto j = Parse(json);
  if (!j) return base::Fail(j.error());
  if (auto s = Object(*j, "the window list"); !s) return base::Fail(s.error());
  Windows out;
  Reader r(*j);
  r.List("windows", &out.windows, WindowOf);
  r.List("monitors", &out.monitors, MonitorOf);
  r.Number("spaces", &out.spaces);
  r.Number("activeSpace", &out.active_space);
  if (auto s = r.status(); !s) return base::Wrap("the shell's answer", s.error());
  return out;
}

base::Result<Focus> ReadFocus(std::string_view json) {
  auto j = Parse(json);
  if (!j) return base::Fail(j.error());
  if (auto s = Object(*j, "the focus"); !s) return base::Fail(s.error());
  Focus out;
  if (const auto it = j->find("window"); it != j->end() && !it->is_null()) {
    auto w = WindowOf(*it);
    if (!w) return base::Fail(w.error());
    out.window = std::move(*w);
  }
  if (const auto it = j->find("screen"); it != j->end() && !it->is_null()) {
    auto m = MonitorOf(*it);
    if (!m) return base::Fail(m.error());
    out.screen = *m;
  }
  Reader r(*j);
  r.Flag("dialog", &out.dialog);
  r.Flag("overview", &out.overview);
  if (auto s = r.status(); !s) return base::Wrap("the shell's answer", s.error());
  return out;
}

base::Result<Result> ReadResult(std::string_view json) {
  auto j = Parse(json);
  if (!j) return base::Fail(j.error());
  if (auto s = Object(*j, "the result"); !s) return base::Fail(s.error());
  Result out;
  Reader r(*j);
  r.Flag("ok", &out.ok);
  r.Text("message", &out.message);
  r.List("windows", &out.windows, AppWindowOf);
  r.Text("name", &out.name);
  if (auto s = r.status(); !s) return base::Wrap("the shell's answer", s.error());
  return out;
}

}  // namespace quillmere::apps

#include "core/deckkit/format.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "core/base/ascii.h"
#include "core/base/json_members.h"
#include "core/deckkit/kit.h"

namespace quillmere::deckkit {

using base::Json;

namespace {

int64_t Hold(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// A number member held to lo..hi, or fallback when missing or not a number.
int64_t Number(const Json& object, std::string_view member, int64_t lo, int64_t hi, int64_t fallback) {
  const auto v = base::FindInt(object, member);
  return v ? Hold(*v, lo, hi) : fallback;
}

std::optional<MacCommand> ParseCommand(const Json& object) {
  MacCommand cmd;
  if (!object.is_object()) return std::nullopt;
  if (auto it = object.find("action"); it != object.end() && it->is_number()) {
    int64_t id = base::WholeNumber(*it).value_or(0);
    if (!KnownActions().contains(id)) return std::nullopt;
    cmd.action = id;
    return cmd;
  }
  if (auto it = object.find("key"); it != object.end() && it->is_number()) {
    cmd.key = base::WholeNumber(*it).value_or(0);
    cmd.flags = base::MemberInt(object, "flags");
    cmd.is_keys = true;
    return cmd;
  }
  if (auto it = object.find("text"); it != object.end() && it->is_string()) {
    cmd.text = it->get<std::string>();
    cmd.enter = base::MemberFlag(object, "enter", false);
    cmd.is_text = true;
    return cmd;
  }
  return std::nullopt;
}

std::shared_ptr<const Action> Shared(std::optional<Action> a) {
  return a ? std::make_shared<const Action>(std::move(*a)) : nullptr;
}

std::optional<Binding> ParseBinding(const Json& object) {
  Binding b;
  b.t = base::MemberText(object, "t");
  int64_t ch = Number(object, "ch", 0, 15, 0);
  if (b.t == "cc") {
    b.ch = ch;
    b.cc = Number(object, "cc", 0, 127, 0);
  } else if (b.t == "note") {
    b.ch = ch;
    b.note = Number(object, "note", 0, 127, 0);
  } else if (b.t == "bend") {
    b.ch = ch;
  } else if (b.t == "steps") {
    b.less = Shared(detail::ParseAction(base::MemberObject(object, "less")));
    b.more = Shared(detail::ParseAction(base::MemberObject(object, "more")));
    if (!b.less || !b.more) return std::nullopt;
    b.detents = Number(object, "detents", 2, 128, 16);
  } else if (b.t == "scroll") {
    b.horizontal = base::MemberFlag(object, "horizontal", false);
  } else {
    return std::nullopt;
  }
  return b;
}

std::optional<Control> ParseControl(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  Control c;
  c.t = base::MemberText(object, "t");
  if (c.t == "key" || c.t == "blank") return c;
  if (c.t == "toggle") {
    if (auto b = ParseBinding(base::MemberObject(object, "midi")); b && b->IsMidi()) c.midi = b;
    c.off = Shared(detail::ParseAction(base::MemberObject(object, "off")));
    return c;
  }
  if (c.t == "pad") {
    if (auto b = ParseBinding(base::MemberObject(object, "note")); b && b->t == "note") c.midi = b;
    return c;
  }
  if (c.t == "knob" || c.t == "fader" || c.t == "jog") {
    c.b = ParseBinding(base::MemberObject(object, "b"));
    if (!c.b) return std::nullopt;
    return c;
  }
  if (c.t == "xy") {
    c.x = ParseBinding(base::MemberObject(object, "x"));
    c.y = ParseBinding(base::MemberObject(object, "y"));
    if (!c.x || !c.y) return std::nullopt;
    return c;
  }
  if (c.t == "agent") {
    auto it = object.find("slot");
    auto slot = it != object.end() ? base::WholeNumber(*it) : std::nullopt;
    c.slot = slot ? Hold(*slot, 1, 24) : 1;
    c.project = base::TrimAscii(base::MemberText(object, "project"));
    return c;
  }
  return std::nullopt;
}

Trigger ParseTrigger(const Json& object) {
  Trigger t;
  std::string kind = base::MemberText(object, "t");
  if (kind != "tap" && kind != "double" && kind != "down" && kind != "hold") return t;
  t.kind = kind;
  t.hold_ms = Number(object, "ms", 150, 5000, 1000);
  t.repeat_ms = kind == "down" ? 0 : Number(object, "repeat", 30, 2000, 0);
  return t;
}

std::optional<int64_t> SizePart(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    bool neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
    auto v = SizePart(s);
    if (v && neg) return -*v;
    return v;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void ParseSize(const Json& key, int64_t* w, int64_t* h) {
  *w = *h = 1;
  std::string size = base::MemberText(key, "size");
  auto x = size.find('x');
  if (x == std::string::npos) return;
  auto a = SizePart(std::string_view(size).substr(0, x));
  auto b = SizePart(std::string_view(size).substr(x + 1));
  if (!a || !b) return;
  *w = Hold(*a, 1, 6);
  *h = Hold(*b, 1, 6);
}

std::optional<Key> ParseKey(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  auto action = detail::ParseAction(base::MemberObject(object, "action"));
  Key k;
  k.id = base::MemberText(object, "id");
  if (!action || k.id.empty()) return std::nullopt;
  k.action = std::move(*action);
  k.label = base::MemberText(object, "label");
  k.icon = base::MemberText(object, "icon");
  k.color = base::MemberText(object, "color");
  k.trigger = ParseTrigger(base::MemberObject(object, "trigger"));
  ParseSize(object, &k.w, &k.h);
  if (auto it = object.find("control"); it != object.end()) {
    auto c = ParseControl(*it);
    if (!c) return std::nullopt;
    k.control = std::move(*c);
  }
  return k;
}

std::optional<Profile> ParseProfile(const Json& object) {
  Profile p;
  p.tool = base::MemberText(object, "tool");
  if (!p.tool.empty()) return p;
  for (const Json& entry : base::MemberList(object, "apps")) {
    auto a = detail::ParseAction(entry);
    if (a && a->kind == "app") p.apps.push_back(a->app);
  }
  if (p.apps.empty()) return std::nullopt;
  return p;
}

int64_t Columns(const Json& page, std::string_view member) {
  const auto d = base::FindNumber(page, member);
  return d && *d >= 2 && *d <= 8 ? int64_t(*d) : 0;
}

std::optional<Page> ParsePage(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  Page p;
  p.id = base::MemberText(object, "id");
  if (p.id.empty()) return std::nullopt;
  p.name = base::MemberText(object, "name");
  p.profile = ParseProfile(base::MemberObject(object, "profile"));
  p.columns = Columns(object, "columns");
  p.columns_wide = Columns(object, "columnsWide");
  for (const Json& k : base::MemberList(object, "keys")) {
    if (auto key = ParseKey(k)) p.keys.push_back(std::move(*key));
  }
  return p;
}

}  // namespace

namespace detail {

std::optional<Action> ParseAction(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  Action a;
  a.kind = base::MemberText(object, "t");
  if (a.kind == "cmd") {
    auto cmd = ParseCommand(base::MemberObject(object, "cmd"));
    if (!cmd) return std::nullopt;
    a.cmd = std::move(*cmd);
    return a;
  }
  if (a.kind == "app") {
    a.app.name = base::MemberText(object, "name");
    a.app.mac = base::MemberText(object, "mac");
    a.app.linux_id = base::MemberText(object, "linux");
    if (base::TrimAscii(a.app.name).empty()) return std::nullopt;
    return a;
  }
  if (a.kind == "agent") {
    a.tool = base::MemberText(object, "tool");
    a.id = base::MemberText(object, "id");
    a.enter = base::MemberFlag(object, "enter", true);
    if (a.tool.empty() || a.id.empty()) return std::nullopt;
    return a;
  }
  if (a.kind == "macro") {
    for (const Json& step : base::MemberList(object, "steps")) {
      if (!step.is_object()) continue;
      auto inner = ParseAction(base::MemberObject(step, "a"));
      if (!inner || inner->kind == "macro") continue;
      int64_t ms = Number(step, "ms", 0, 5000, 150);
      a.steps.push_back(Step{std::make_shared<const Action>(std::move(*inner)), ms});
      if (a.steps.size() == 16) break;
    }
    if (a.steps.empty()) return std::nullopt;
    return a;
  }
  if (a.kind == "session") {
    a.op = base::MemberText(object, "op");
    if (a.op != "yes" && a.op != "always" && a.op != "no" && a.op != "show") return std::nullopt;
    return a;
  }
  if (a.kind == "os") {
    auto usable = [](std::optional<Action> side) {
      return side && side->kind != "os" ? side : std::nullopt;
    };
    auto mac = usable(ParseAction(base::MemberObject(object, "mac")));
    auto lin = usable(ParseAction(base::MemberObject(object, "linux")));
    if (mac && lin) {
      a.mac_side = std::make_shared<const Action>(std::move(*mac));
      a.linux_side = std::make_shared<const Action>(std::move(*lin));
      return a;
    }
    if (mac) return mac;
    if (lin) return lin;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace detail

Json Trigger::ToJson() const {
  Json j = Json::object();
  j["t"] = kind;
  if (hold_ms != 0) j["ms"] = hold_ms;
  if (repeat_ms != 0) j["repeat"] = repeat_ms;
  return j;
}

bool Control::MidiControl() const {
  auto midi = [](const std::optional<Binding>& b) { return b && b->IsMidi(); };
  if (t == "toggle" || t == "pad") return midi(this->midi);
  if (t == "knob" || t == "fader" || t == "jog") return midi(b);
  if (t == "xy") return midi(x) || midi(y);
  return false;
}

bool Styled(const Control& control) {
  if (control.t == "key" || control.t == "toggle") return true;
  return control.t == "pad" && !(control.midi && control.midi->IsMidi());
}

Trigger Key::Press() const {
  if (!Styled(control)) return Trigger{};
  Trigger t = trigger;
  if (control.t == "toggle") t.repeat_ms = 0;
  return t;
}

const Page* Layout::FindPage(std::string_view id) const {
  for (const Page& p : pages) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

base::Result<Layout> ParseLayoutJson(const Json& data) {
  if (!data.is_null() && !data.is_object()) return base::Fail("a layout is a JSON object");
  Layout layout;
  if (data.is_object()) {
    auto it = data.find("pages");
    if (it != data.end() && !it->is_null() && !it->is_array()) {
      return base::Fail("a layout's pages are a JSON list");
    }
    for (const Json& p : base::MemberList(data, "pages")) {
      if (auto page = ParsePage(p)) layout.pages.push_back(std::move(*page));
    }
  }
  if (layout.pages.empty()) return base::Fail("no page to read");
  return layout;
}

base::Result<Layout> ParseLayout(std::string_view data) {
  auto json = base::ParseJson(data);
  if (!json) return tl::unexpected(json.error());
  return ParseLayoutJson(*json);
}

const std::set<int64_t>& KnownActions() {
  static const std::set<int64_t> ids = [] {
    std::set<int64_t> out;
    auto kit = base::ParseJson(kDeckKitJson);
    if (!kit) return out;
    for (const Json& a : base::MemberList(*kit, "actions")) {
      auto it = a.is_object() ? a.find("id") : a.end();
      if (a.is_object() && it != a.end()) {
        if (auto id = base::WholeNumber(*it)) out.insert(*id);
      }
    }
    return out;
  }();
  return ids;
}

}  // namespace quillmere::deckkit

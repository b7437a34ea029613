#include "core/deckkit/kit.h"

#include <cstdio>
#include <cstdlib>

#include "core/base/json_members.h"

namespace quillmere::deckkit {

using base::Json;
using base::MemberInt;
using base::MemberList;
using base::MemberObject;
using base::MemberText;
using base::MemberTexts;

namespace {

Command ReadCommand(const Json& c) {
  Command cmd{MemberText(c, "id"),    MemberText(c, "label"), MemberText(c, "hint"), MemberText(c, "description"),
              MemberText(c, "group"), MemberText(c, "arg"),   std::nullopt,          {}};
  const Json& send = MemberObject(c, "send");
  if (auto it = send.find("text"); it != send.end() && it->is_string()) {
    cmd.text = it->get<std::string>();
  }
  for (const Json& s : MemberList(send, "keys"))
    cmd.keys.push_back({MemberInt(s, "key"), MemberInt(s, "flags")});
  return cmd;
}

}  // namespace

base::Result<Kit> ParseKit(std::string_view data) {
  auto parsed = base::ParseJson(data);
  if (!parsed) return tl::unexpected(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return base::Fail("the kit is not a JSON object");
  Kit kit;
  kit.format = MemberInt(j, "format");
  for (const Json& a : MemberList(j, "actions")) {
    KitAction act{MemberInt(a, "id"),     MemberText(a, "name"),    MemberText(a, "label"), MemberText(a, "hint"),
                  MemberText(a, "glyph"), MemberText(a, "confirm"), std::nullopt};
    const Json& g = MemberObject(a, "gnome");
    if (g.is_object()) act.gnome = KitWords{MemberText(g, "label"), MemberText(g, "hint")};
    kit.action_by_id[act.id] = kit.actions.size();
    kit.actions.push_back(std::move(act));
  }
  for (const Json& k : MemberList(j, "keys")) {
    kit.key_by_code[MemberInt(k, "code")] = kit.keys.size();
    kit.keys.push_back({MemberInt(k, "code"), MemberText(k, "mac"), MemberText(k, "linux")});
  }
  for (const Json& c : MemberList(j, "colors")) {
    kit.colors.push_back({MemberText(c, "name"), MemberText(c, "rgb")});
    kit.rgb_by_name[kit.colors.back().name] = kit.colors.back().rgb;
  }
  kit.icons = MemberTexts(j, "icons");
  for (const Json& t : MemberList(j, "templates")) {
    kit.templates.push_back({MemberText(t, "name"), MemberText(t, "detail"), MemberText(t, "from")});
  }
  for (const Json& t : MemberList(j, "agents")) {
    Tool tool{MemberText(t, "tool"), MemberText(t, "name"), MemberText(t, "short"), {}};
    for (const Json& c : MemberList(t, "commands")) tool.commands.push_back(ReadCommand(c));
    kit.tool_by_id[tool.tool] = kit.agents.size();
    kit.agents.push_back(std::move(tool));
  }
  const Json& answers = MemberObject(j, "answers");
  for (auto it = answers.begin(); answers.is_object() && it != answers.end(); ++it) {
    auto& list = kit.answers[it.key()];
    for (const Json& a : MemberList(answers, it.key()))
      list.push_back({MemberText(a, "key"), MemberText(a, "label")});
  }
  for (const Json& a : MemberList(j, "apps")) {
    KnownApp app{MemberTexts(a, "names"), MemberText(a, "mac"), MemberTexts(a, "linux"), false};
    auto it = a.find("launcher");
    app.launcher = it != a.end() && it->is_boolean() && it->get<bool>();
    kit.apps.push_back(std::move(app));
  }
  auto layout = j.find("layout");
  Json raw = layout != j.end() ? *layout : Json();
  kit.layout_json = base::WriteJson(raw, base::kJsonPhone);
  auto pages = ParseLayoutJson(raw);
  if (!pages) return tl::unexpected(pages.error());
  kit.layout = std::move(*pages);
  return kit;
}

const Kit& LoadKit() {
  static const Kit kit = [] {
    auto k = ParseKit(kDeckKitJson);
    if (!k) {
      std::fprintf(stderr, "deckkit.json: %s\n", k.error().message().c_str());
      std::abort();
    }
    return std::move(*k);
  }();
  return kit;
}

std::string Kit::Color(std::string_view name) const {
  if (auto it = rgb_by_name.find(name); it != rgb_by_name.end()) return it->second;
  if (auto it = rgb_by_name.find("amber"); it != rgb_by_name.end()) return it->second;
  return {};
}

const KitAction* Kit::Action(int64_t id) const {
  auto it = action_by_id.find(id);
  return it == action_by_id.end() ? nullptr : &actions[it->second];
}

const KitKey* Kit::KeyName(int64_t code) const {
  auto it = key_by_code.find(code);
  return it == key_by_code.end() ? nullptr : &keys[it->second];
}

const Tool* Kit::FindTool(std::string_view tool) const {
  auto it = tool_by_id.find(tool);
  return it == tool_by_id.end() ? nullptr : &agents[it->second];
}

const Command* Kit::FindCommand(std::string_view tool, std::string_view id) const {
  const Tool* t = FindTool(tool);
  if (t == nullptr) return nullptr;
  for (const Command& c : t->commands) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

const std::vector<Answer>& Kit::AnswersFor(std::string_view tool) const {
  static const std::vector<Answer> none;
  if (auto it = answers.find(std::string(tool)); it != answers.end()) return it->second;
  if (auto it = answers.find("other"); it != answers.end()) return it->second;
  return none;
}

std::vector<ShellApp> ShellApps(const Kit& kit) {
  std::vector<ShellApp> out;
  for (const KnownApp& a : kit.apps) {
    ShellApp s{a.names, a.linux_ids};
    if (!a.mac.empty()) s.ids.push_back(a.mac);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quillmere::deckkit

#pragma once
// The Control Deck kit compiled into the program: computer actions, key names,
// colours, icons, templates, the AI tools' command catalogs, quick answers,
// known apps and the default pages. Read once per process, then read-only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/deckkit/format.h"

namespace quillmere::deckkit {

// The kit's JSON bytes as compiled in.
extern const std::string_view kDeckKitJson;

struct KitWords {
  std::string label, hint;
};

struct KitAction {
  int64_t id = 0;
  std::string name, label, hint, glyph, confirm;
  std::optional<KitWords> gnome;  // none: no GNOME counterpart
};

struct KitKey {
  int64_t code = 0;
  std::string mac, linux_name;
};

struct KitColor {
  std::string name, rgb;
};

struct KitTemplate {
  std::string name, detail, from;
};

struct Stroke {
  int64_t key = 0, flags = 0;
};

struct Command {
  std::string id, label, hint, description, group, arg;
  std::optional<std::string> text;  // a text to type, or else the strokes
  std::vector<Stroke> keys;
};

struct Tool {
  std::string tool, name, short_name;
  std::vector<Command> commands;
};

struct Answer {
  std::string key, label;
};

struct KnownApp {
  std::vector<std::string> names;
  std::string mac;
  std::vector<std::string> linux_ids;
  bool launcher = false;
};

struct Kit {
  int64_t format = 0;
  std::vector<KitAction> actions;
  std::vector<KitKey> keys;
  std::vector<KitColor> colors;
  std::vector<std::string> icons;
  std::vector<KitTemplate> templates;
  std::vector<Tool> agents;
  std::map<std::string, std::vector<Answer>> answers;
  std::vector<KnownApp> apps;
  std::string layout_json;  // the raw "layout" bytes
  Layout layout;            // the default pages

  // A colour's rgb; an unknown name gives amber's.
  std::string Color(std::string_view name) const;
  const KitAction* Action(int64_t id) const;
  const KitKey* KeyName(int64_t code) const;
  const Tool* FindTool(std::string_view tool) const;
  const Command* FindCommand(std::string_view tool, std::string_view id) const;
  // The tool's quick answers, or the "other" list.
  const std::vector<Answer>& AnswersFor(std::string_view tool) const;
  // A fresh copy of the default pages.
  Layout Defaults() const { return layout.Clone(); }

  std::map<int64_t, size_t> action_by_id, key_by_code;
  std::map<std::string, size_t, std::less<>> tool_by_id;
  std::map<std::string, std::string, std::less<>> rgb_by_name;
};

base::Result<Kit> ParseKit(std::string_view data);
// The process's one kit; a kit that cannot be parsed stops the process.
const Kit& LoadKit();

// The known apps as the Windows shell names them: names, and the Linux ids
// followed by the Mac id.
struct ShellApp {
  std::vector<std::string> names, ids;
};
std::vector<ShellApp> ShellApps(const Kit& kit);

}  // namespace quillmere::deckkit

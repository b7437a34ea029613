#pragma once
// The deck's page and key format, of the kit's default pages and the viewer's
// own: lenient readers that turn a layout's JSON into plain typed values.
// Members of the wrong JSON type count as missing, numbers are cut to whole
// numbers and held to their ranges, and faulty pages, keys and steps are
// dropped without a word.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace quillmere::deckkit {

// Mac modifier-flag bits carried by key strokes.
inline constexpr int64_t kShift = 0x20000;
inline constexpr int64_t kControl = 0x40000;
inline constexpr int64_t kOption = 0x80000;
inline constexpr int64_t kCommand = 0x100000;
inline constexpr int64_t kFunction = 0x800000;

struct MacCommand {
  int64_t action = 0;  // computer-action id
  int64_t key = 0;     // Mac virtual key code
  int64_t flags = 0;
  std::string text;
  bool enter = false;
  bool is_keys = false;
  bool is_text = false;
};

struct OpenApp {
  std::string name, mac, linux_id;
};

struct Action;
struct Step {
  std::shared_ptr<const Action> action;
  int64_t delay_ms = 0;
};

struct Action {
  std::string kind;  // "cmd", "app", "agent", "macro", "session", "os"
  MacCommand cmd;
  OpenApp app;
  std::string tool, id;  // "agent"
  bool enter = false;    // "agent"
  std::string op;        // "session"
  std::vector<Step> steps;
  std::shared_ptr<const Action> mac_side, linux_side;  // "os"
};

struct Trigger {
  std::string kind = "tap";
  int64_t hold_ms = 0;
  int64_t repeat_ms = 0;
  base::Json ToJson() const;  // "t", and "ms" / "repeat" when not 0
  bool operator==(const Trigger&) const = default;
};

struct Binding {
  std::string t;
  std::shared_ptr<const Action> less, more;  // "steps"
  int64_t detents = 0;
  bool horizontal = false;
  int64_t ch = 0, cc = 0, note = 0;
  bool IsMidi() const { return t == "cc" || t == "note" || t == "bend"; }
};

struct Control {
  std::string t = "key";
  std::optional<Binding> midi;                // toggle, pad
  std::shared_ptr<const Action> off;          // toggle
  std::optional<Binding> b, x, y;             // knob/fader/jog, xy
  int64_t slot = 0;
  std::string project;
  bool MidiControl() const;
};

struct Profile {
  std::vector<OpenApp> apps;
  std::string tool;
};

struct Key {
  std::string id, label;
  Action action;
  std::string icon, color;
  int64_t w = 1, h = 1;
  Control control;
  Trigger trigger;
  // The trigger a press follows (own trigger only for styled controls).
  Trigger Press() const;
};

struct Page {
  std::string id, name;
  std::vector<Key> keys;
  std::optional<Profile> profile;
  int64_t columns = 0, columns_wide = 0;
};

struct Layout {
  std::vector<Page> pages;
  const Page* FindPage(std::string_view id) const;
  // Pages and their key lists copied, so changing one never reaches the other.
  Layout Clone() const { return *this; }
};

// Whether a key's own trigger applies to this control.
bool Styled(const Control& control);

base::Result<Layout> ParseLayout(std::string_view data);
base::Result<Layout> ParseLayoutJson(const base::Json& data);

// Computer-action ids a command may name, read once from the compiled-in kit.
const std::set<int64_t>& KnownActions();

namespace detail {
std::optional<Action> ParseAction(const base::Json& object);
}  // namespace detail

}  // namespace quillmere::deckkit

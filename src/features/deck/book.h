#pragma once
// What the host keeps of a phone's Control Deck: the DECK_LAYOUT payload, the
// book built from it, and the JSON forms they are stored and sent in. Keys are
// kept whole as free JSON objects so fields this host does not know survive.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace quillmere::deck {

using base::Json;

struct Page {
  std::string id, name;
  std::vector<Json> keys;          // each a free key object
  std::optional<Json> profile;     // held as the phone sent it
  std::optional<int64_t> columns, columns_wide;
};

struct Layout {
  std::vector<Page> pages;
};

struct Book {
  int64_t rev = 0;
  int64_t format = 0;
  std::string uses = "everywhere";  // "everywhere" or "own"
  Layout everywhere;
  std::optional<Layout> own;
};

struct Template {
  std::string name, detail;
  std::optional<Page> page;
};
struct AgentCommand {
  std::string id, label, hint, description;
};
struct AgentTool {
  std::string tool, name;
  std::vector<AgentCommand> commands;
};
struct Palette {
  std::vector<std::string> icons, colors;
  std::vector<Template> templates;
  std::vector<AgentTool> agents;
};

struct Skip {
  int64_t op = 0;
  std::string reason;
};
struct Result {
  std::string edit;
  int64_t applied = 0;
  std::vector<Skip> skipped;
  bool already = false;
};

// An app of this computer as the planner offers it.
struct App {
  std::string id, name;
  bool running = false, icon = false;
};

struct Message {
  int64_t v = 0, rev = 0, format = 0;
  std::string uses;
  bool notify = false;
  std::optional<Layout> everywhere, own;
  std::optional<Result> result;
  std::optional<Palette> palette;
};

// A key's "id"; the empty text when missing or not a text.
std::string KeyId(const Json& key);

Json PageJson(const Page& page);
Page PageFrom(const Json& j);
Json LayoutJson(const Layout& layout);
Layout LayoutFrom(const Json& j);
Json BookJson(const Book& book);
Book BookFrom(const Json& j);
Json PaletteJson(const Palette& palette);
Palette PaletteFrom(const Json& j);
Json ResultJson(const Result& result);
Result ResultFrom(const Json& j);

// The DECK_LAYOUT payload; fails only when it is not a JSON object.
base::Result<Message> ParseMessage(std::string_view payload);
// The book to keep from an accepted message, or the refusal.
base::Result<Book> Accept(const Message& message);

// A book equal to the given one, sharing nothing with it.
Book Clone(const Book& book);

}  // namespace quillmere::deck

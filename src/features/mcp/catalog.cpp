/*
 * Parses the built-in JSON catalog once, on first use, and hands out copies of its tool entries,
 * so a caller's edits never reach the shared object. The reduced remote catalog is made from such
 * copies by rules read from the same document: a tool can be left out, described anew or stripped
 * of input fields. The instructions are a constant text that the remote form may extend.
 */
#include "features/mcp/catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quillmere::mcp {

extern const std::string_view kToolsJson;

namespace {

// The catalog is fixed at build time: one that does not read is a broken build.
const base::Json& Catalog() {
  // The lambda runs once even if several threads call first, and the object is never deleted, so
  // references into it stay valid until the process ends.
  static const base::Json* catalog = [] {
    auto parsed = base::ParseJson(kToolsJson);
    if (!parsed || !parsed->is_object() || !(*parsed)["tools"].is_array()) {
      std::fprintf(stderr, "tools.json: %s\n", parsed ? "no tool list" : parsed.error().message().c_str());
      std::exit(1);
    }
    return new base::Json(std::move(*parsed));
  }();
  return *catalog;
}

}  // namespace

std::vector<base::Json> Tools() {
  const base::Json& tools = Catalog()["tools"];
  return std::vector<base::Json>(tools.begin(), tools.end());
}

const std::string& Instructions() {
  static const std::string text =
      "Quillmere links this computer with the user's phone. These tools let you see the computer as Quillmere "
      "does; send files, text, links and notifications to the phone; and set up the phone's Control Deck, the "
      "pages of keys that control this computer (call list_deck_options first, then list_deck_pages and "
      "get_deck_page to see what is there). Changes reach the phone at once when it is linked, else when it "
      "next links. Nothing here runs commands or types on the computer.";
  return text;
}

RemoteCatalog RemoteTools() {
  // Without a "remote" member the rules are an empty object, and the result is then the whole
  // catalog with the plain instructions.
  const base::Json& rules = Catalog().value("remote", base::Json::object());
  // A list that isn't an array names nothing, so a malformed "omit" drops no tool.
  const auto listed = [](const base::Json& list, const std::string& name) {
    return list.is_array() && std::find(list.begin(), list.end(), name) != list.end();
  };
  const base::Json omit = rules.value("omit", base::Json::array());
  const base::Json fields = rules.value("omitFields", base::Json::object());
  const base::Json descriptions = rules.value("descriptions", base::Json::object());
  RemoteCatalog out;
  for (base::Json& tool : Tools()) {
    const std::string name = tool.value("name", "");
    if (listed(omit, name)) continue;
    if (auto d = descriptions.find(name); d != descriptions.end() && d->is_string()) tool["description"] = *d;
    if (auto f = fields.find(name); f != fields.end() && f->is_array()) {
      base::Json& schema = tool["inputSchema"];
      // Tested with contains() first, since [] on a missing key would add a null "properties" to
      // the schema.
      if (schema.is_object() && schema.contains("properties") && schema["properties"].is_object()) {
        for (const auto& field : *f) {
          if (field.is_string()) schema["properties"].erase(field.get<std::string>());
        }
      }
    }
    out.tools.push_back(std::move(tool));
  }
  const std::string extra = rules.value("instructions", "");
  // The joining space is added only with an extra sentence, so without one the text equals
  // Instructions() exactly.
  out.instructions = extra.empty() ? Instructions() : Instructions() + " " + extra;
  return out;
}

}  // namespace quillmere::mcp

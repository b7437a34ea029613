#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/kinds.h"
#include "viewer/app/page_server.h"

namespace quillmere::viewer::app {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::string_view(" \t\r\n").find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && std::string_view(" \t\r\n").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::vector<std::string> Names(std::string_view list) {
  std::vector<std::string> names;
  while (!Trim(list).empty()) {
    const size_t comma = list.find(',');
    names.emplace_back(Trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

// The module's `export const NAME = 0xNN;` lines, and the names its
// PAGE_SENDS lists.
struct KindsModule {
  std::map<std::string, int> kinds;
  std::vector<std::string> page_sends;
};

KindsModule ReadKindsModule(std::string_view js) {
  KindsModule m;
  constexpr std::string_view kExport = "export const ", kPageSends = "PAGE_SENDS = Object.freeze([";
  for (size_t at = 0; at < js.size();) {
    const size_t end = std::min(js.find('\n', at), js.size());
    std::string_view line = js.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kExport)) continue;
    line.remove_prefix(kExport.size());
    if (line.starts_with(kPageSends)) {
      line.remove_prefix(kPageSends.size());
      m.page_sends = Names(line.substr(0, line.find("])")));
      continue;
    }
    const size_t eq = line.find(" = 0x");
    int byte = -1;
    if (eq != std::string_view::npos) std::from_chars(line.data() + eq + 5, line.data() + line.size(), byte, 16);
    m.kinds[std::string(line.substr(0, eq))] = byte;
  }
  return m;
}

// The page's scripts, but the two whose numbers are their point: the key
// codes and the kinds module itself.
std::vector<std::pair<std::string_view, std::string_view>> Scripts() {
  std::vector<std::pair<std::string_view, std::string_view>> scripts;
  for (std::string_view name : PageFileNames())
    if (name.ends_with(".js") && name != "keys.js" && name != "kinds.js") scripts.emplace_back(name, *PageFile(name));
  return scripts;
}

TEST(PageFilesTest, TheKindsModuleIsTheTableOfKinds) {
  const auto js = PageFile("kinds.js");
  ASSERT_TRUE(js.has_value());
  const KindsModule got = ReadKindsModule(*js);
  // Every single kind with its byte, and no other name; a run has no one byte.
  std::map<std::string, int> want;
  std::vector<std::string> page_sends;
  for (const protocol::Kind& k : protocol::All()) {
    if (k.first == k.last) want[std::string(k.name)] = k.first;
    if (k.from_page) page_sends.emplace_back(k.name);
  }
  for (const auto& [name, byte] : want) {
    const auto it = got.kinds.find(name);
    EXPECT_TRUE(it != got.kinds.end() && it->second == byte) << "kinds.js lacks " << name << " = " << byte;
  }
  for (const auto& [name, byte] : got.kinds)
    EXPECT_TRUE(want.contains(name)) << "kinds.js has " << name << ", which the table has not";
  EXPECT_EQ(got.page_sends, page_sends);
}

TEST(PageFilesTest, ThePageScriptsNameTheKindsTheModuleHas) {
  const KindsModule module = ReadKindsModule(*PageFile("kinds.js"));
  size_t imported = 0;
  for (const auto& [name, text] : Scripts()) {
    // Each `import { ... } from './kinds.js'` takes names the module has.
    constexpr std::string_view kFrom = "from './kinds.js'";
    for (size_t at = text.find(kFrom); at != std::string_view::npos; at = text.find(kFrom, at + 1)) {
      const size_t open = text.rfind("import {", at), close = text.rfind('}', at);
      ASSERT_TRUE(open != std::string_view::npos && close != std::string_view::npos && open < close) << name;
      for (const std::string& kind : Names(text.substr(open + 8, close - open - 8))) {
        EXPECT_TRUE(module.kinds.contains(kind)) << name << " imports " << kind;
        ++imported;
      }
    }
    // A kind spelled as a byte would go out of step with the table: the only
    // hex numbers left in the scripts are bit masks.
    for (size_t at = text.find("0x"); at != std::string_view::npos; at = text.find("0x", at + 2)) {
      const std::string_view before = Trim(text.substr(0, at));
      const size_t line = 1 + size_t(std::count(text.begin(), text.begin() + ptrdiff_t(at), '\n'));
      EXPECT_TRUE(before.ends_with('&')) << name << ":" << line << " spells a number in hex: a record kind comes "
                                         << "from kinds.js by name";
    }
  }
  EXPECT_GT(imported, 0u);  // the scan found the scripts' imports
}

}  // namespace
}  // namespace quillmere::viewer::app

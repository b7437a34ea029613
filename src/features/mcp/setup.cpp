/*
 * Builds the connection help as one string, from the bridge's command line, the local HTTP port
 * and the token. The command is first put into two forms, a shell line and a pair of JSON values,
 * which are then placed in each assistant's instructions. The port and token choose which HTTP
 * section appears.
 */
#include "features/mcp/setup.h"

#include "core/base/format.h"
#include "core/base/json.h"
#include "features/mcp/start_words.h"

namespace quillmere::mcp {

std::string ShellQuote(std::string_view word) {
  static constexpr std::string_view kSpecial = " \t'\"\\$`!*?;&|<>()[]{}~#";
  // An empty word must be quoted too, or the shell would drop the argument. The backslash counts
  // as special, so Windows paths are always quoted.
  if (!word.empty() && word.find_first_of(kSpecial) == std::string_view::npos) return std::string(word);
  std::string out = "'";
  // A single quote can't be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added and the quoting opened again: it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Setup(const std::vector<std::string>& command, int port, std::string_view token) {
  std::string line;
  // An empty line marks the first word. This holds even if that word is empty, since ShellQuote
  // then returns two quotes and never nothing.
  for (const auto& word : command) line += (line.empty() ? "" : " ") + ShellQuote(word);
  // The first word and the rest are written as JSON, a form that the TOML and the JSON settings
  // below both take. An empty command gives an empty string and an empty list.
  const std::string first = base::JsonString(command.empty() ? "" : command.front());
  base::Json rest = base::Json::array();
  for (size_t i = 1; i < command.size(); ++i) rest.push_back(command[i]);
  const std::string args = base::WriteJson(rest);

  std::string out;
  const auto put = [&](const std::string& l) { out += l + "\n"; };
  put("Connect an AI assistant to Quillmere on this computer (MCP)");
  put("");
  put("  quillmere-host mcp    speaks MCP on stdin and stdout, for the assistant to start. Quillmere must be");
  put(base::Sprintf("                        running here (%s); each", kStartItShort));
  put("                        tool call goes to it.");
  put("");
  put("Claude Code:");
  put("  claude mcp add quillmere -- " + line);
  put("");
  put("Codex (~/.codex/config.toml):");
  put("  [mcp_servers.quillmere]");
  put("  command = " + first);
  put("  args = " + args);
  put("");
  put("Claude Desktop (claude_desktop_config.json):");
  put("  {\"mcpServers\": {\"quillmere\": {\"command\": " + first + ", \"args\": " + args + "}}}");
  put("");
  const std::string url = base::Sprintf("http://127.0.0.1:%d/mcp", port);
  if (port == 0) {
    put("Over HTTP: off (the host runs with -mcp-port 0).");
  } else if (port == kPortUnknown) {
    put("Over HTTP (this computer only): on the port the running Quillmere was started with (-mcp-port), which");
    put("can't be told here.");
    if (!token.empty()) put("  Header  Authorization: Bearer " + std::string(token));
  } else if (token.empty()) {
    put("Over HTTP: " + url + ", once Quillmere has run here (it makes the token then).");
  } else {
    put("Over HTTP (this computer only):");
    put("  URL     " + url);
    put("  Header  Authorization: Bearer " + std::string(token));
    put("  claude mcp add --transport http quillmere " + url + " --header \"Authorization: Bearer " +
        std::string(token) + "\"");
  }
  put("");
  put("From anywhere (ChatGPT, Claude and other apps on the web, through Quillmere's relay):");
  put("  quillmere-host mcp remote on gives the address to paste; approve each app with");
  put("  quillmere-host mcp remote approve <code>.");
  put("");
  put("The tools: this computer's status and stats, the paired phones, sending files, text, links and");
  put("notifications to a phone, this computer's apps, and the phone's Control Deck with its pages and keys.");
  put("None of them runs commands or types here.");
  return out;
}

}  // namespace quillmere::mcp

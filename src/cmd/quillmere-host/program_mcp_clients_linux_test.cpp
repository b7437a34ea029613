// Assistants made by others reach the built program: the protocol's
// conformance suite over local HTTP, its client library over the stdio
// bridge and HTTP, and its inspector over the bridge. The tools come from the
// npm registry (scripts/npm-tools.sh puts them first on PATH); without them
// these tests are skipped, unless QM_NPM_TOOLS_REQUIRED says they must run.

#include <spawn.h>

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/quillmere-host/program_testing.h"
#include "core/base/files.h"
#include "core/base/tasks.h"
#include "core/base/temp_dir_testing.h"
#include "core/base/unicode.h"
#include "net/httpd/server.h"
#include "net/web/web.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program on PATH, or "".
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path p = fs::path(dir) / name;
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

// The npm tools, or why they are not here.
struct Tools {
  std::string node, conformance, inspector, modules;
  std::string lacking;
};
Tools FindTools() {
  Tools t{OnPath("node"), OnPath("conformance"), OnPath("mcp-inspector"), "", ""};
  if (t.node.empty() || t.conformance.empty() || t.inspector.empty()) {
    t.lacking = "the npm test tools are not on PATH (PATH=$(scripts/npm-tools.sh):$PATH)";
    return t;
  }
  // The packages beside the commands' folder (node_modules/.bin).
  t.modules = fs::path(t.conformance).parent_path().parent_path().string();
  return t;
}
#define NEED_TOOLS(tools)                                                         \
  if (!(tools).lacking.empty()) {                                                 \
    if (std::getenv("QM_NPM_TOOLS_REQUIRED") != nullptr) FAIL() << (tools).lacking; \
    GTEST_SKIP() << (tools).lacking;                                              \
  }

// Starts argv with the environment changed by env (NAME=value), its output in
// dir/name.out and name.err; the child's pid, or -1 when it could not start.
pid_t StartTool(const fs::path& dir, std::vector<std::string> argv, const std::vector<std::string>& env,
                const std::string& name) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const auto& set : env) {
    const std::string key = set.substr(0, set.find('=') + 1);
    std::erase_if(envs, [&](const std::string& e) { return e.starts_with(key); });
    envs.push_back(set);
  }
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, (dir / (name + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, (dir / (name + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, args[0], &files, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  return failed != 0 ? -1 : pid;
}

// Runs the tool as StartTool starts it; the exit status, -2 when it ran too long, -3 when it could not start.
int RunTool(const fs::path& dir, std::vector<std::string> argv, const std::vector<std::string>& env,
            const std::string& name, base::Duration within) {
  const pid_t pid = StartTool(dir, std::move(argv), env, name);
  return pid < 0 ? -3 : testing::Wait(pid, within);
}

std::string Read(const fs::path& p) { return base::ReadFile(p).value_or(""); }

// A host on the virtual screen with its assistants' HTTP port, in a folder of its own.
class McpClients : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = FindTools();
    dir_ = temp_.path();
    data_ = dir_ / "data";
    mcp_port_ = testing::FreePort();
    const int port = testing::FreePort();
    host_ = testing::StartHost(dir_, data_, port, {.mcp_port = mcp_port_});
    reaped_.pid = host_;
    ASSERT_TRUE(testing::HostMade(dir_, {data_ / "mcp.sock", data_ / "mcp-token"}, 15s));
    token_ = std::string(base::TrimSpace(Read(data_ / "mcp-token")));
  }
  void TearDown() override {
    if (host_ > 0) {
      kill(host_, SIGINT);
      EXPECT_EQ(testing::Wait(host_, 10s), 0) << testing::HostLog(dir_);
      reaped_.pid = 0;
    }
  }
  // The tools' own files (the inspector's catalog) stay in the test's folder.
  std::vector<std::string> ToolEnv() const { return {"HOME=" + dir_.string(), "NODE_PATH=" + tools_.modules}; }

  Tools tools_;
  const base::TempDir temp_{"qm-mcp-clients"};  // before the host's reaper: it goes last
  fs::path dir_, data_;
  int mcp_port_ = 0;
  pid_t host_ = 0;
  testing::Reaped reaped_{0};
  std::string token_;
};

// Stands in for an assistant that holds the token: forwards each request to
// the endpoint with the token added, the Host and Origin naming the endpoint
// as they named the proxy (any other Host or Origin passes unchanged).
class TokenProxy {
 public:
  static std::unique_ptr<TokenProxy> Start(int upstream, std::string token) {
    auto p = std::unique_ptr<TokenProxy>(new TokenProxy(upstream, std::move(token)));
    httpd::Handler handler = [raw = p.get()](const httpd::Request& r, httpd::Reply reply) {
      raw->tasks_.Spawn([raw, r, reply = std::move(reply)] { reply(raw->Forward(r)); });
    };
    auto server = httpd::Server::Listen(0, {{"", "/mcp", handler, nullptr, nullptr}});
    if (!server) return nullptr;
    p->server_ = std::move(*server);
    return p;
  }
  ~TokenProxy() {
    server_->Close();
    tasks_.Wait();
  }
  int port() const { return server_->port(); }

 private:
  TokenProxy(int upstream, std::string token) : upstream_(upstream), token_(std::move(token)) {}

  httpd::Response Forward(const httpd::Request& r) {
    const std::string self = std::to_string(port()), there = std::to_string(upstream_);
    auto renamed = [&](std::string v) {
      for (const std::string host : {"127.0.0.1:", "localhost:"}) {
        if (const size_t at = v.find(host + self); at != std::string::npos && at + host.size() + self.size() == v.size()) {
          return v.substr(0, at) + host + there;
        }
      }
      return v;
    };
    web::Headers headers;
    for (const auto& [k, v] : r.headers) {
      const std::string key = base::ToLower(k);
      if (key == "authorization" || key == "content-length" || key == "connection" || key == "transfer-encoding") continue;
      headers.emplace_back(k, key == "host" || key == "origin" ? renamed(v) : v);
    }
    headers.emplace_back("Authorization", "Bearer " + token_);
    web::Client client;
    auto answer = client.Do(base::Context::Background().WithTimeout(60s), r.method,
                            "http://127.0.0.1:" + there + r.target, headers, r.body);
    if (!answer) return httpd::Response::Text(502, answer.error().message());
    httpd::Response out;
    out.status = answer->status;
    out.body = answer->body;
    for (const auto& [k, v] : answer->headers) {
      const std::string key = base::ToLower(k);
      if (key != "content-length" && key != "connection" && key != "transfer-encoding") out.headers.emplace_back(k, v);
    }
    return out;
  }

  const int upstream_;
  const std::string token_;
  base::TaskGroup tasks_;
  std::unique_ptr<httpd::Server> server_;
};

TEST_F(McpClients, TheConformanceSuitePassesEveryScenarioAToolsOnlyServerServes) {
  NEED_TOOLS(tools_);
  auto proxy = TokenProxy::Start(mcp_port_, token_);
  ASSERT_TRUE(proxy);
  const int status = RunTool(
      dir_,
      {tools_.node, tools_.conformance, "server", "--url", "http://127.0.0.1:" + std::to_string(proxy->port()) + "/mcp",
       "--expected-failures", QM_CMD_TESTDATA "/mcp_conformance_expected.yml", "-o", (dir_ / "results").string()},
      ToolEnv(), "suite", 240s);
  // The suite's own summary stays in its file; only the scenarios that went wrong are told.
  std::istringstream lines(Read(dir_ / "suite.out") + Read(dir_ / "suite.err"));
  std::string wrong;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\xE2\x9C\x97") != std::string::npos || line.find("nexpected") != std::string::npos ||
        line.find("tale") != std::string::npos || line.find("rror") != std::string::npos) {
      wrong += line + "\n";
    }
  }
  // What went wrong in each scenario that was to pass.
  std::set<std::string> expected;
  std::istringstream yml(Read(QM_CMD_TESTDATA "/mcp_conformance_expected.yml"));
  for (std::string line; std::getline(yml, line);) {
    if (line.starts_with("  - ")) expected.insert("server-" + line.substr(4) + "-");
  }
  for (const auto& e : fs::directory_iterator(dir_ / "results")) {
    const std::string name = e.path().filename().string();
    if (std::any_of(expected.begin(), expected.end(), [&](const std::string& x) { return name.starts_with(x); })) continue;
    const auto checks = base::ParseJson(Read(e.path() / "checks.json"));
    if (!checks || !checks->is_array()) continue;
    for (const auto& c : *checks) {
      if (c["status"] != "SUCCESS" && c["status"] != "WARNING" && c["status"] != "INFO") wrong += name + ": " + c.dump() + "\n";
    }
  }
  EXPECT_EQ(status, 0) << wrong;
  // The scenarios a tools-only server must pass did run, and passed.
  for (const char* scenario : {"server-initialize", "ping", "tools-list", "dns-rebinding-protection"}) {
    bool ran = false;
    for (const auto& e : fs::directory_iterator(dir_ / "results")) {
      if (!e.path().filename().string().starts_with(std::string("server-") + scenario + "-")) continue;
      ran = true;
      const auto checks = base::ParseJson(Read(e.path() / "checks.json"));
      ASSERT_TRUE(checks && checks->is_array()) << scenario;
      for (const auto& c : *checks) EXPECT_EQ(c["status"], "SUCCESS") << scenario << ": " << c.dump();
    }
    EXPECT_TRUE(ran) << scenario;
  }
}

TEST_F(McpClients, TheProtocolsClientLibraryCallsEveryToolOverTheBridgeAndHttp) {
  NEED_TOOLS(tools_);
  const int status = RunTool(dir_,
                             {tools_.node, QM_CMD_TESTDATA "/mcp_sdk_client.cjs",
                              "http://127.0.0.1:" + std::to_string(mcp_port_) + "/mcp", token_, "--", QM_PROGRAM,
                              "-dir", data_.string(), "mcp"},
                             ToolEnv(), "sdk", 120s);
  ASSERT_EQ(status, 0) << Read(dir_ / "sdk.err");
  std::istringstream lines(Read(dir_ / "sdk.out"));
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    const auto j = base::ParseJson(line);
    ASSERT_TRUE(j) << line;
    const std::string transport = (*j)["transport"];
    seen.insert(transport);
    EXPECT_EQ((*j)["server"], "quillmere") << transport;
    EXPECT_EQ((*j)["tools"], 17) << transport;
    const auto& calls = (*j)["calls"];
    EXPECT_EQ(calls.size(), 17u) << transport;
    for (const char* fine : {"get_computer_status", "get_system_stats", "list_phones"}) {
      EXPECT_EQ(calls[fine]["isError"], false) << transport << " " << fine << ": " << calls[fine].dump();
    }
    // Strict arguments: a tool's missing argument is a refusal in words, never a protocol error.
    EXPECT_EQ(calls["notify_phone"]["isError"], true) << transport;
    EXPECT_FALSE(calls["notify_phone"]["text"].get<std::string>().empty()) << transport;
    EXPECT_TRUE(calls["get_computer_status"]["text"].get<std::string>().starts_with("Desk ")) << transport;
  }
  EXPECT_EQ(seen, (std::set<std::string>{"stdio", "http"}));
}

TEST_F(McpClients, TheInspectorListsAndCallsEveryToolOverTheBridge) {
  NEED_TOOLS(tools_);
  const std::vector<std::string> server = {"--", QM_PROGRAM, "-dir", data_.string(), "mcp"};
  // Each run of the inspector starts a bridge of its own to the one host, with a home of its own for its catalog.
  auto start = [&](std::vector<std::string> words, const std::string& name) {
    std::vector<std::string> argv = {tools_.node, tools_.inspector, "--cli"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.insert(argv.end(), server.begin(), server.end());
    const fs::path home = dir_ / ("home-" + name);
    fs::create_directories(home);
    std::vector<std::string> env = ToolEnv();
    env.push_back("HOME=" + home.string());
    return StartTool(dir_, argv, env, name);
  };
  auto answer = [&](pid_t pid, const std::string& name) {
    const int status = pid < 0 ? -3 : testing::Wait(pid, 60s);
    auto out = base::ParseJson(Read(dir_ / (name + ".out")));
    // A tool's refusal is the one answer the inspector ends with a failure for.
    const bool refused = status == 5 && out && out->value("isError", false);
    EXPECT_TRUE(status == 0 || refused) << name << " ended with " << status << ": " << Read(dir_ / (name + ".out"))
                                        << Read(dir_ / (name + ".err"));
    return out;
  };
  const auto listed = answer(start({"--method", "tools/list"}, "list"), "list");
  ASSERT_TRUE(listed && listed->contains("tools")) << Read(dir_ / "list.out");
  ASSERT_EQ((*listed)["tools"].size(), 17u);
  // The calls run side by side, as assistants' calls do.
  std::vector<std::pair<std::string, pid_t>> calls;
  for (const auto& tool : (*listed)["tools"]) {
    const std::string name = tool["name"];
    calls.emplace_back(name, start({"--method", "tools/call", "--tool-name", name}, "call-" + name));
  }
  int answered = 0;
  for (const auto& [name, pid] : calls) {
    const auto called = answer(pid, "call-" + name);
    if (!called) {
      ADD_FAILURE() << name << ": " << Read(dir_ / ("call-" + name + ".out"));
      continue;
    }
    EXPECT_EQ((*called)["content"][0]["type"], "text") << name;
    if (!called->value("isError", false)) ++answered;  // else refused in words, as the tool's own answer
  }
  EXPECT_GE(answered, 3);  // the status, statistics and phones answer without a phone
}

}  // namespace
}  // namespace quillmere::cmd

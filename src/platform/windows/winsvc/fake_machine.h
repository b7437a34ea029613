#pragma once
// A machine for the install steps' tests: the control manager, the registry
// and the tools it runs are kept in memory; the folders are real ones under
// a temporary folder; its clock moves only when the steps sleep.

#include <map>
#include <variant>

#include "core/base/files.h"
#include "core/base/path_text.h"
#include "platform/windows/winsvc/install.h"

namespace quillmere::winsvc {

class FakeMachine : public Machine {
  const std::filesystem::path root_;  // first: the members below are made from it

 public:
  explicit FakeMachine(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ / "here");
    (void)base::WriteFileAtomic(self, "new build", 0755);
  }

  bool elevated = true;
  bool exists = false;
  State state = State::kStopped;
  std::optional<ServiceSpec> spec;
  std::vector<std::string> calls;  // the control manager's calls and the tools run, in order
  std::map<std::string, std::map<std::string, std::variant<uint32_t, std::string>>> hive;
  bool query_fails = false;
  bool firewall_fails = false;
  bool writes_code = true;  // the started service writes its pairing code
  std::filesystem::path self = root_ / "here" / "quillmere-host.exe";
  base::Clock::time_point now{std::chrono::hours(1)};

  bool Elevated() override { return elevated; }
  base::Result<std::filesystem::path> ProgramPath() override { return self; }
  std::filesystem::path ProgramDir() override { return root_ / "Program Files" / "Quillmere"; }
  std::filesystem::path DataDir() override { return root_ / "ProgramData" / "Quillmere"; }
  std::filesystem::path SystemDir() override { return "C:\\Windows\\System32"; }
  uint32_t Pid() override { return 4242; }

  base::Status Connect() override { return base::Ok(); }
  bool Exists() override { return exists; }
  base::Status Create(const ServiceSpec& s) override {
    calls.push_back("create");
    spec = s;
    exists = true;
    return base::Ok();
  }
  base::Status Update(const ServiceSpec& s) override {
    calls.push_back("update");
    spec = s;
    return base::Ok();
  }
  base::Status SetRecovery() override {
    calls.push_back("recovery");
    return base::Ok();
  }
  base::Status Stop() override {
    calls.push_back("stop");
    if (state != State::kRunning) return base::Fail("The service has not been started.");
    state = State::kStopped;
    return base::Ok();
  }
  base::Result<State> Query() override {
    if (query_fails) return base::Fail("access denied");
    return state;
  }
  base::Status Start() override {
    calls.push_back("start");
    state = State::kRunning;
    if (writes_code) {
      std::filesystem::create_directories(DataDir());
      (void)base::WriteFileAtomic(DataDir() / "pairing-code", "ABCD1234", 0600);
    }
    return base::Ok();
  }
  base::Status Delete() override {
    calls.push_back("delete");
    exists = false;
    return base::Ok();
  }

  ToolRun Run(const std::filesystem::path& tool, const std::vector<std::string>& args) override {
    std::string line = base::PathText(tool);
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    if (firewall_fails && line.find(" add rule ") != std::string::npos) {
      return {base::Fail("exit status 1"), "  The requested operation requires elevation.\r\n"};
    }
    return {base::Ok(), ""};
  }
  base::Status Protect(const std::filesystem::path& dir) override {
    calls.push_back("protect");
    std::filesystem::create_directories(dir);
    return base::Ok();
  }
  base::Status RemoveTree(const std::filesystem::path& dir) override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) return base::Fail(ec.message());
    return base::Ok();
  }

  base::Status CreateKey(std::string_view key) override {
    hive[std::string(key)];
    return base::Ok();
  }
  bool KeyExists(std::string_view key) override { return hive.count(std::string(key)) > 0; }
  std::optional<uint32_t> ReadDword(std::string_view key, std::string_view name) override {
    auto v = Value(key, name);
    if (!v || !std::holds_alternative<uint32_t>(*v)) return std::nullopt;
    return std::get<uint32_t>(*v);
  }
  std::optional<std::string> ReadString(std::string_view key, std::string_view name) override {
    auto v = Value(key, name);
    if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
    return std::get<std::string>(*v);
  }
  base::Status WriteDword(std::string_view key, std::string_view name, uint32_t value) override {
    hive[std::string(key)][std::string(name)] = value;
    return base::Ok();
  }
  base::Status WriteString(std::string_view key, std::string_view name, std::string_view value) override {
    hive[std::string(key)][std::string(name)] = std::string(value);
    return base::Ok();
  }
  base::Status DeleteValue(std::string_view key, std::string_view name) override {
    if (auto it = hive.find(std::string(key)); it != hive.end()) it->second.erase(std::string(name));
    return base::Ok();
  }
  base::Status DeleteKey(std::string_view key) override {
    hive.erase(std::string(key));
    return base::Ok();
  }

  base::Clock::time_point Now() override { return now; }
  void Sleep(base::Duration d) override { now += d; }

 private:
  std::optional<std::variant<uint32_t, std::string>> Value(std::string_view key, std::string_view name) {
    auto k = hive.find(std::string(key));
    if (k == hive.end()) return std::nullopt;
    auto v = k->second.find(std::string(name));
    if (v == k->second.end()) return std::nullopt;
    return v->second;
  }
};

}  // namespace quillmere::winsvc

#pragma once
// Assistants on the web reach this computer's tools through the relay: the
// stored switch and connector id (mcp-remote.json), the relay's assistant
// messages both ways, the consent codes the person approves, the relayed
// requests with their call history, and the `mcp remote` commands.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/base/format.h"
#include "core/base/json.h"

namespace quillmere::mcp {

class Remote {
 public:
  struct Allowed {
    std::string client, from;
    base::Time at{};
  };
  struct Consent {
    std::string id, client, from, redirect, code;
    bool verified = false;
    base::Time expires{};
  };
  struct Call {
    base::Time at{};
    std::string client, tool;
    bool ok = false;
  };
  // Serves (client, body, headers) and calls done with (status, body) once,
  // maybe before it returns, maybe later from another thread; an empty body
  // means none. It must not block.
  using Served = std::function<void(int status, std::string body)>;
  using ServeFn = std::function<void(const std::string& client, const std::string& body,
                                     const std::map<std::string, std::string>& headers, Served done)>;

  // Reads the folder's mcp-remote.json; a missing file is an empty state.
  static base::Result<std::unique_ptr<Remote>> Open(const std::filesystem::path& dir);
  ~Remote();

  // Set before the relay client starts.
  std::function<base::Status(const base::Json& message)> send;
  std::string name;
  std::string relay;  // the first relay base; empty when the relay is off
  ServeFn serve;
  std::function<base::Time()> now = [] { return base::Time(std::chrono::system_clock::now()); };

  bool On();
  // The connector address to paste into an app; empty without a relay or connector.
  std::string URL();
  base::Status SetOn(bool on);
  base::Status Revoke();
  base::Status Answer(const std::string& code, bool allow);
  // Tells the relay of the connector; run at each connection of the control socket.
  void Announce();
  // A text message from the relay; true when it was an assistant message.
  bool Received(std::string_view message);
  std::string Status();
  // The administration commands of `quillmere-host mcp remote`: (text, failure).
  std::pair<std::string, base::Status> Command(const std::string& command, const std::string& code);

  // Waits for the relayed requests still being served.
  void Wait();

 private:
  explicit Remote(std::filesystem::path path) : path_(std::move(path)) {}
  base::Status SaveLocked();
  void Send(const base::Json& message);
  void Serve(const std::string& id, const std::string& client, const std::string& body,
             const std::map<std::string, std::string>& headers);
  void Reply(const std::string& id, const std::string& client, const std::string& body, int status,
             const std::string& answer);
  void Prompt(const base::Json& consent);
  void Registration(const std::string& id, bool ok, const std::string& error);
  std::string StatusLocked();
  std::string Describe(const Consent& c) const;

  const std::filesystem::path path_;
  std::mutex mu_;
  bool on_ = false;
  std::string connector_;
  std::deque<Allowed> allowed_;
  std::optional<Consent> pending_;
  std::deque<Call> calls_;
  std::optional<bool> registered_;
  int renamed_ = 0;
  // The relayed requests whose answer has not gone yet.
  int serving_ = 0;
  std::condition_variable served_;
};

std::filesystem::path RemotePath(const std::filesystem::path& dir);

}  // namespace quillmere::mcp

#pragma once
// The usage-limit feature as phones meet it: owns the store, the watcher that
// feeds it and the prober; sends each watching link a snapshot whenever the
// store's revision moves (at most once every 2 s per link), delivers every new
// alert to the phone's watching links or, while it has none, leaves it as a
// sealed note in the phone's relay mailbox, and applies the phones' edits.

#include <filesystem>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/limits/prober.h"
#include "agents/limits/store.h"
#include "agents/limits/watcher.h"
#include "core/base/error.h"
#include "core/base/service.h"

namespace quillmere::mailbox {
class Sender;
}

namespace quillmere::agents::limits {

// What the service needs of a link.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Status SendAgentLimits(std::string_view payload) = 0;
  virtual base::Status SendAgentLimitAlert(std::string_view payload) = 0;
};

// LIMITS_WATCH: (on, alerts); anything unreadable stops watching and alerts.
std::pair<bool, bool> ParseWatch(std::string_view payload);
// LIMITS_ACK: the alert ids; none when unreadable.
std::vector<std::string> ParseAck(std::string_view payload);
std::string AlertJSON(const Alert& alert);
base::Result<std::string> AlertNote(const Alert& alert);

class Service {
 public:
  Service(const std::filesystem::path& dir, std::string name, const std::filesystem::path& home,
          Getenv getenv = nullptr, std::function<int64_t()> clock = nullptr);
  ~Service();

  std::unique_ptr<Store> st;
  std::unique_ptr<Watcher> w;
  std::unique_ptr<Asker> a;
  mailbox::Sender* mail = nullptr;  // set by the host; without it no note is left
  std::chrono::milliseconds every{2000};

  void Start();
  void Stop();
  void Watch(const std::shared_ptr<Client>& client, const std::string& device, bool on, bool alerts);
  void Gone(const std::shared_ptr<Client>& client);
  void Ack(const std::string& device, const std::vector<std::string>& ids) { st->Ack(device, ids); }
  void Edit(std::string_view payload);
  void Resend();
  bool Watching(const std::string& device);

 private:
  struct Row {
    std::string device;
    bool alerts = false;
    int64_t sent_rev = -1;
    std::chrono::steady_clock::time_point sent_at{};
  };
  void Changed(const std::vector<Alert>& alerts);
  void SendSnapshots(bool force);
  void Post(const std::string& device, const Alert& alert);

  std::mutex mu_;
  std::map<std::shared_ptr<Client>, Row> clients_;
  std::set<std::string> posted_;
  bool pacing_ = false;  // the snapshot timer is armed or about to be
  bool started_ = false;
  base::Service service_;
  base::Timer snapshots_{service_};  // the next paced snapshots
};

}  // namespace quillmere::agents::limits

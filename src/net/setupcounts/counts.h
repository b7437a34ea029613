#pragma once
// Anonymous install counts: how far a new install got (opened, a pairing
// code shown, a phone paired, the first link), each step counted once per
// install in a ledger in the data folder and sent in batches to the relay.
// Beside a random install id the events carry only the app's version and
// edition, the system's name and major version, and the install source.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/json.h"
#include "core/base/loop.h"
#include "core/base/tasks.h"
#include "net/relayaddr/relayaddr.h"
#include "net/web/web.h"

namespace quillmere::setupcounts {

using namespace std::chrono_literals;

inline constexpr const char* kFirstOpen = "computer_first_open";
inline constexpr const char* kCodeShown = "computer_code_shown";
inline constexpr const char* kPhonePaired = "computer_phone_paired";
inline constexpr const char* kFirstLink = "computer_first_link";
inline constexpr size_t kMostPending = 200;
inline constexpr size_t kBatch = 50;

// The install source, "source+campaign+content" as the installer passes it.
struct From {
  std::string source{}, campaign{}, content{};
  bool Empty() const { return source.empty() && campaign.empty() && content.empty(); }
  std::string String() const;
  bool operator==(const From&) const = default;
};
// Lowered in A-Z, matching ^[a-z0-9][a-z0-9_.-]{0,31}$, else empty.
std::string Token(std::string_view text);
// Three tokens for exactly three parts, else three empty ones.
From ParseFrom(std::string_view text);

struct Event {
  std::string name{};
  int64_t at = 0;  // Unix milliseconds
  std::string kind{}, via{}, version{}, edition{}, system{};
  int sdk = 0;
  From from{};
  bool operator==(const Event&) const = default;
};

// setup-counts.json.
struct Ledger {
  std::string install_id{};
  std::vector<std::string> seen{};
  std::vector<Event> pending{};
  From from{};
  bool Seen(std::string_view name) const;
};

struct Options {
  std::filesystem::path dir;
  std::string edition;  // required
  std::string version;
  std::string system;
  std::shared_ptr<relayaddr::List> relay;
  std::shared_ptr<web::Client> http;  // one limited to 15 s a request when empty
  base::Duration settle = 2s;         // after the last new event, before the send
  base::Duration retry = 10min;       // after a failed send
  std::function<base::Time()> now;
  std::function<void(const std::string& line)> logf;
  std::function<std::string()> new_install_id;
};

// 16 random bytes as a version-4 UUID.
std::string NewUUID();

// Load gives a ledger only when it reads and has an install id.
std::optional<Ledger> Load(const std::filesystem::path& dir);
bool Off(const std::filesystem::path& dir);
base::Status SetOff(const std::filesystem::path& dir, bool off);
bool Refused(const std::filesystem::path& dir);

using Lookup = std::function<std::string(const std::string& name)>;
// QUILLMERE_NO_COUNTS is set to anything but "" and "0".
bool EnvOff(const Lookup& env);
// "release_word" for a release build that is not a copy under test; else
// "test" when QM_ANALYTICS is "1"; else none.
std::string Edition(bool release_not_test, const std::string& release_word, const Lookup& env);
// "update" when updated, or first_seen lies more than an hour before now; else "new".
std::string Kind(base::Time first_seen, bool updated, base::Time now);
// The folders a copy under test runs in.
std::vector<std::filesystem::path> TestPlaces();
// Whether a non-empty path is, or lies inside, a non-empty place that is not
// a file-system root, both resolved through links as far as they exist.
bool InTestPlace(std::span<const std::filesystem::path> places, std::span<const std::filesystem::path> paths);
// The running program's path.
std::filesystem::path ProgramPath();

std::string Endpoint(std::string_view base);
std::string Body(const std::string& install_id, std::span<const Event> events);
// 200 with {"ask": true}: the relay keeps none from here without a yes.
bool Refusal(int status, std::string_view answer);
// The batch is done with: 200, or 400 to 499 but 429.
bool Done(int status);
// Removes one equal pending event for each sent one.
void Drop(std::vector<Event>& pending, std::span<const Event> sent);

class Counts {
 public:
  // No counts and no error when the relay refused counts here.
  static base::Result<std::shared_ptr<Counts>> Open(Options options);
  ~Counts();
  Counts(const Counts&) = delete;
  Counts& operator=(const Counts&) = delete;

  void FirstOpen(const std::string& kind) { Reach(kFirstOpen, kind, ""); }
  void CodeShown() { Reach(kCodeShown, "", ""); }
  void PhonePaired() { Reach(kPhonePaired, "", ""); }
  void FirstLink(const std::string& via) { Reach(kFirstLink, "", via); }
  bool Reached(std::string_view name) const;
  // Calls check now and every period until it says yes (counting a code
  // shown) or stop ends.
  void WatchPairing(std::function<bool()> check, base::Duration period, const base::Context& stop);
  void KeepFrom(const From& from);
  void SetSystemVersion(std::string_view text);
  // Sends one batch now; the answer's status, 0 when nothing was sent.
  int Flush(const base::Context& ctx);
  void Close();

 private:
  explicit Counts(Options o);
  void Reach(const std::string& name, const std::string& kind, const std::string& via);
  void ScheduleLocked(base::Duration wait);
  void SaveLocked(bool log);
  void Logf(const std::string& line) const;
  base::Time Now() const;

  Options o_;
  mutable std::mutex mu_;
  Ledger l_;
  int sdk_ = 0;
  uint64_t timer_ = 0;  // the pending send's number; a timer of another number does nothing
  bool busy_ = false, again_ = false, closed_ = false, refused_ = false;
  base::Context stop_ = base::Context::Background().Child();
  base::TaskGroup tasks_;
  base::Lifetime life_;
};

}  // namespace quillmere::setupcounts

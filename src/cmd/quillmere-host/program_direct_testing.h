#pragma once
// The built program, the Linux one or the Windows one under wine, reached by
// a phone through the fake relay, and the phone's move of that link onto the
// direct path over this machine's own addresses. For the program's move test
// and benchmark.
//
// The Windows program is QM_WINDOWS_PROGRAM (scripts/test-windows.sh sets it,
// with the wine prefix and display of its run); the relay's authority is put
// in that prefix's trusted roots for the scene's life.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quillmere-host/program_testing.h"
#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/json.h"
#include "core/base/temp_dir_testing.h"
#include "core/netif/netif.h"
#include "core/protocol/kinds.h"
#include "host/phone_testing.h"
#include "net/direct/gather.h"
#include "net/direct/path.h"
#include "net/relay/dial.h"
#include "net/relay/fake_relay_test.h"
#include "net/store/store.h"
#include "net/wire/client.h"
#include "net/wire/socket.h"

namespace quillmere::cmd::testing {

// One build of the program and how it is started.
struct Build {
  std::string name;  // "linux" or "windows"
  std::string program;
  bool wine = false;

  // A path of this machine as the program reads it (wine's drive Z: is /).
  std::string PathFor(const std::filesystem::path& p) const {
    if (!wine) return p.string();
    std::string out = "Z:" + p.string();
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
  }
};

inline std::optional<Build> LinuxBuild() {
  if (!std::filesystem::exists(QM_PROGRAM)) return std::nullopt;
  return Build{"linux", QM_PROGRAM, false};
}

inline std::optional<Build> WindowsBuild() {
  const char* exe = std::getenv("QM_WINDOWS_PROGRAM");
  if (exe == nullptr || *exe == 0 || !std::filesystem::exists(exe)) return std::nullopt;
  return Build{"windows", exe, true};
}

// Runs the words with standard input from input (/dev/null when empty) and
// the output in out (or nowhere); the environment is this process's with each
// NAME=value of env_added in place of NAME's own.
inline pid_t Spawn(const std::vector<std::string>& words, const std::vector<std::string>& env_added,
                   const std::string& out, const std::string& input = "") {
  std::vector<std::string> all = words;
  std::vector<char*> argv;
  for (auto& w : all) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& e : env_added) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
    env.push_back(e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (!out.empty()) ProgramOutput::Get().Started(out);
  const std::string where = out.empty() ? "/dev/null" : out;
  const std::string from = input.empty() ? "/dev/null" : input;
  // Everything the child needs is made before fork: the child of a process
  // with threads may not allocate.
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = ::open(from.c_str(), O_RDONLY);
    const int o = ::open(where.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(o, STDOUT_FILENO);
    dup2(o, STDERR_FILENO);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

inline int Finish(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The relay's authority among the wine prefix's trusted roots: the current
// user's root store in the registry, one key per certificate named by its
// SHA-1, its value "Blob" the certificate as a serialised property.
class WineTrust {
 public:
  explicit WineTrust(const std::string& ca_pem) {
    std::string b64;
    bool in = false;
    for (size_t at = 0; at < ca_pem.size();) {
      const size_t end = ca_pem.find('\n', at);
      const std::string line = ca_pem.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? ca_pem.size() : end + 1;
      if (line.starts_with("-----BEGIN")) in = true;
      else if (line.starts_with("-----END")) break;
      else if (in) b64 += line;
    }
    auto der = base::Base64Decode(b64);
    if (!der) return;
    uint8_t sha1[20];
    unsigned n = 0;
    EVP_Digest(der->data(), der->size(), sha1, &n, EVP_sha1(), nullptr);
    key_ = "HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" +
           base::HexEncode(std::span<const uint8_t>(sha1, n));
    std::transform(key_.begin(), key_.end(), key_.begin(), [](char c) { return char(std::toupper(c)); });
    // Little-endian: the property's id (32, the certificate itself), 1, the size.
    base::Bytes blob;
    for (uint32_t v : {uint32_t(32), uint32_t(1), uint32_t(der->size())}) {
      for (int i = 0; i < 4; ++i) blob.push_back(uint8_t(v >> (8 * i)));
    }
    blob.insert(blob.end(), der->begin(), der->end());
    ok_ = Finish(Spawn({"wine", "reg", "add", key_, "/v", "Blob", "/t", "REG_BINARY", "/d", base::HexEncode(blob), "/f"},
                       {}, "")) == 0;
  }
  ~WineTrust() {
    if (!key_.empty()) (void)Finish(Spawn({"wine", "reg", "delete", key_, "/f"}, {}, ""));
  }
  bool ok() const { return ok_; }

 private:
  std::string key_;
  bool ok_ = false;
};

// The first address of this machine that a direct path may offer (the phone
// lists it; the host finds it among its interfaces); nothing when it has none.
inline std::optional<direct::Endpoint> OwnAddress() {
  for (const auto& a : direct::InterfaceAddrs(netif::SystemInterfaces())) {
    if (a.IsV4() && direct::Reachable(a)) return a;
  }
  return std::nullopt;
}

class ProgramScene {
 public:
  explicit ProgramScene(const Build& build)
      : build_(build),
        temp_("qm-program-direct-" + build.name),
        dir_(temp_.path()),
        cert_(web::testing::TestCert::Make()),
        web_(std::make_shared<web::Client>(web::testing::TestOptions(cert_))) {
    std::filesystem::create_directories(dir_ / "data");
    {
      // The phone is paired before the program starts; the store is let go first.
      auto store = store::Store::Open((dir_ / "data").string());
      if (!store) return;
      wire::DeviceId id{};
      id.fill(0x55);
      id_ = id;
      auto device = (*store)->AddDevice(id, "Pocket");
      if (!device) return;
      key_ = base::HexDecode(device->key).value();
      room_ = (*store)->Room();
      relay_.emplace((*store)->Room(), (*store)->RelaySecret(), cert_);
    }
    std::vector<std::string> env;
    if (build_.wine) {
      trust_.emplace(cert_.ca_pem);
      if (!trust_->ok()) return;
    } else {
      if (!base::WriteFileAtomic(dir_ / "ca.pem", cert_.ca_pem)) return;
      env = {"SSL_CERT_FILE=" + (dir_ / "ca.pem").string(), "QUILLMERE_SCREEN=virtual",
             "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/qm-no-bus"};
    }
    std::vector<std::string> words;
    if (build_.wine) words.push_back("wine");
    words.insert(words.end(), {build_.program, "-dir", build_.PathFor(dir_ / "data"), "-port",
                               std::to_string(FreePort()), "-relay", relay_->base(), "-name", "Far PC", "run"});
    host_ = Spawn(words, env, (dir_ / "host.log").string());
    // Wine takes its time to start a program.
    ok_ = relay_->WaitFor([&] { return relay_->controls == 1; }, std::chrono::seconds(60));
  }
  ~ProgramScene() {
    phone.reset();
    if (host_ > 0) {
      kill(host_, SIGKILL);
      waitpid(host_, nullptr, 0);
    }
    relay_.reset();
    trust_.reset();
  }
  bool ok() const { return ok_; }
  // What the program and the phone's direct path logged.
  std::string Log() const {
    std::lock_guard lock(log_mu_);
    return base::ReadFile(dir_ / "host.log").value_or("") + (phone_log_.empty() ? "" : "phone:\n" + phone_log_);
  }

  // The phone links through the relay as the paired device; the HELLO's caps.
  std::optional<std::vector<std::string>> Link() {
    const std::string url = "wss://127.0.0.1:" + std::to_string(relay_->port()) + "/v1/phone/" + room_;
    auto socket = relay::Dial(base::Context::Background().WithTimeout(std::chrono::seconds(10)), nullptr, url, web_.get());
    if (!socket) return std::nullopt;
    phone = std::make_unique<host::Phone>(std::move(*socket));
    auto hs = wire::ClientHandshake::KnownDevice(id_, key_);
    if (!hs || !phone->Link(*hs)) return std::nullopt;
    // The tests wait on records with deadlines that may run out on a loaded machine: the relayed link must outlive
    // them.
    phone->ReadInTask();
    auto hello = phone->NextOf(protocol::kHello, std::chrono::seconds(10));
    if (!hello) return std::nullopt;
    auto j = base::ParseJson(base::AsText(hello->payload()));
    std::vector<std::string> caps;
    if (j && j->is_object() && j->contains("caps") && (*j)["caps"].is_array()) {
      for (const auto& c : (*j)["caps"]) {
        if (c.is_string()) caps.push_back(c.get<std::string>());
      }
    }
    return caps;
  }

  // Numbered pings, a few always in flight; each PONG carries its ping's
  // number back. The phone notes any number that is not the next one.
  struct Pings {
    uint64_t sent = 0, next = 0;
    int64_t out_of_order = 0;
    static constexpr uint64_t kInFlight = 8;
  };
  void Ping() {
    uint8_t n[8];
    base::PutU64(n, pings.sent++);
    phone->Send(protocol::kPing, std::span<const uint8_t>(n, 8));
  }
  void Take(wire::Opened& r) {
    if (r.kind != protocol::kPong || r.payload().size() < 8) return;
    const uint64_t n = base::GetU64(r.payload().data());
    if (n != pings.next) ++pings.out_of_order;
    pings.next = n + 1;
    if (pings.sent - pings.next < Pings::kInFlight) Ping();
  }
  void StartPings() {
    while (pings.sent < Pings::kInFlight) Ping();
  }
  // Reads until count more pongs came (each sends the next ping); false when the link ended.
  bool Pongs(uint64_t count, base::Duration within = std::chrono::seconds(20)) {
    const uint64_t want = pings.next + count;
    const auto until = base::Clock::now() + within;
    while (pings.next < want && base::Clock::now() < until) {
      auto r = phone->Next(std::chrono::milliseconds(500));
      if (!r) {
        if (phone->last_error.Is(base::ErrTimeout())) continue;
        return false;
      }
      Take(*r);
    }
    return pings.next >= want;
  }

  // The phone's side of a move over this machine's own address, and the time
  // from its offer to the first record over QUIC.
  struct Moved {
    base::Status st;
    base::Duration to_first{};
    std::shared_ptr<host::DirectPath> path;
  };
  Moved Move(const direct::Endpoint& own) {
    Moved m;
    direct::Options o;
    o.role = direct::kClient;
    o.local_addrs = std::vector{own};
    o.stun = std::vector<std::string>{};
    o.logf = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      phone_log_ += std::string(line) + "\n";
    };
    auto p = direct::Path::Open(std::move(o));
    if (!p) {
      m.st = base::Fail(p.error());
      return m;
    }
    m.path = std::make_shared<host::DirectPathOf<direct::Path>>(std::move(*p));
    const auto offered = base::Clock::now();
    m.st = phone->MoveToDirect(m.path, std::chrono::seconds(30), [this](wire::Opened& r) { Take(r); });
    if (!m.st) return m;
    auto first = phone->Next(std::chrono::seconds(5));
    m.to_first = base::Clock::now() - offered;
    if (first) Take(*first);
    return m;
  }

  std::unique_ptr<host::Phone> phone;
  Pings pings;

 private:
  Build build_;
  base::TempDir temp_;
  std::filesystem::path dir_;
  web::testing::TestCert cert_;
  std::shared_ptr<web::Client> web_;
  std::optional<relay::testing::FakeRelay> relay_;
  std::optional<WineTrust> trust_;
  wire::DeviceId id_{};
  base::Bytes key_;
  std::string room_;
  pid_t host_ = -1;
  bool ok_ = false;
  mutable std::mutex log_mu_;
  std::string phone_log_;
};

}  // namespace quillmere::cmd::testing

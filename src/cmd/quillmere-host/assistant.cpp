/*
 * Adapts the running host's services to the interface the assistant tools call, and opens the
 * transports that carry calls to those tools. Start builds the tool host, registers the tools on
 * it and hands one caller to the web remote, the call socket and local HTTP. A transport that
 * can't open is logged and its pointer stays null, which the later steps test for. UseRelay then
 * ties the remote to the relay client in both directions, and Stop shuts down whatever was opened.
 * The tool host keeps references to the services and the store, so both must outlive it.
 */
#include "cmd/quillmere-host/assistant.h"

#include <filesystem>
#include <mutex>

#include "core/base/log.h"
#include "cmd/quillmere-host/global_flags.h"
#include "cmd/quillmere-host/version.h"
#include "core/base/path_text.h"
#include "features/mcp/call_socket.h"
#include "features/mcp/token.h"
#include "features/mcp/remote_server.h"
#include "features/mcp/tools.h"
#include "core/stats/sampler.h"

namespace quillmere::cmd {

namespace {

class Tools : public mcp::ToolHost {
 public:
  Tools(Services& s, const GlobalFlags& f, store::Store& store, std::shared_ptr<relayaddr::List> relay, std::string os)
      : s_(s), name_(f.name), store_(store), relay_(std::move(relay)), os_(std::move(os)) {}

  mcp::HostFacts Facts() override {
    const host::Config& cfg = s_.host->config();
    int64_t build = 0;
    // std::stoll throws on text that doesn't start with a number and on overflow, and both leave
    // build at 0. Trailing text is accepted: "12x" would give 12.
    try {
      build = std::stoll(kBuild);
    } catch (...) {
    }
    // The last field says that a relay list was given, not that the list has an entry.
    return {name_, os_, cfg.OsVersion(), cfg.model, kVersion, build, relay_ != nullptr};
  }

  std::vector<mcp::LiveLink> LiveLinks() override {
    std::vector<mcp::LiveLink> out;
    for (const auto& live : s_.deck->LiveLinks()) {
      const host::Peer& p = *live.peer;
      mcp::LiveLink l;
      l.device = p.DeviceId();
      l.name = p.Name().empty() ? p.DeviceName() : p.Name();
      l.kind = p.ClientKind();
      const host::Host::PeerRole role = s_.host->RoleOf(p);
      l.deck = role.deck;
      l.watcher = role.watcher;
      l.path = role.path;
      l.since = live.at;
      l.deck_said = live.sync;
      l.shows_notices = live.sync_notices;
      out.push_back(std::move(l));
    }
    return out;
  }

  std::vector<store::Device> Devices() override { return store_.Devices(); }

  std::optional<mcp::MidiFacts> Midi() override {
    // Nothing at all means this host has no MIDI service, which differs from a service whose port
    // is closed.
    if (!s_.midi) return std::nullopt;
    const auto state = s_.midi->State();
    // Whether this system can have a port at all is asked of it once: the
    // question opens the sequencer's device and reads the sound system's
    // settings, some milliseconds on a busy computer, and a status call is
    // otherwise the host's memory alone.
    std::call_once(midi_probed_, [&] { midi_usable_ = s_.midi->Usable(); });
    // An open port is proof enough: with state.open true and a probe that said false, the last
    // field is still true.
    return mcp::MidiFacts{state.open, state.name, state.clients, state.open || midi_usable_};
  }

  // Three outcomes are kept apart: nothing when the host has no app service, a failure carrying
  // the catalog's own error, or the rows, which may be empty.
  std::optional<base::Result<std::vector<mcp::AppRow>>> Apps() override {
    if (!s_.apps) return std::nullopt;
    auto catalog = s_.apps->Catalog();
    if (!catalog) return base::Result<std::vector<mcp::AppRow>>(base::Fail(catalog.error()));
    std::vector<mcp::AppRow> rows;
    for (const auto& e : *catalog) rows.push_back({e.id, e.name, e.running, e.icon});
    return rows;
  }

  class Sampler : public mcp::ToolHost::Sampler {
   public:
    Sampler(const std::string& name, int w, int h) : sampler_(name, w, h) {}
    ~Sampler() override { sampler_.Close(); }
    base::Json Sample() override { return sampler_.Sample(); }

   private:
    stats::Sampler sampler_;
  };
  std::unique_ptr<mcp::ToolHost::Sampler> NewSampler() override {
    const auto [w, h] = s_.host->ScreenSize();
    return std::make_unique<Sampler>(name_, int(w), int(h));
  }

  deck::Store& Decks() override { return s_.deck->store(); }

  void DeliverEdit(const std::string& device, const deck::Edit& edit,
                   std::function<void(mcp::EditDelivery)> done) override {
    // The deck answers through a callback, so done moves into it and no reference to this call's
    // arguments is kept there.
    s_.deck->DeliverEdit(device, edit, [done = std::move(done)](deck::Feature::Delivery d) {
      done({std::move(d.state), std::move(d.skipped)});
    });
  }

  void DeliverNotice(const std::string& device, const notices::Notice& n,
                     std::function<void(base::Result<mcp::NoticeDelivery>)> done) override {
    s_.deck->DeliverNotice(device, n, [done = std::move(done)](base::Result<deck::Feature::NoticeDelivery> d) {
      // A failure goes through done too, so the caller waits on one path for both outcomes.
      if (!d) return done(base::Fail(d.error()));
      done(mcp::NoticeDelivery{d->state, d->mailbox});
    });
  }

  std::optional<mcp::FilesPeer> Files() override {
    if (!s_.files) return std::nullopt;
    const auto [device, takes] = s_.files->center().PeerDevice();
    return mcp::FilesPeer{device, takes};
  }

  mcp::FilesQueued SendFiles(const std::vector<std::filesystem::path>& paths) override {
    // The report callback does nothing: the tool learns what was queued and skipped at this
    // moment, not how the transfer goes on.
    auto [queued, skipped] = s_.files->center().Send(paths, [](const files::Report&) {});
    return {queued, std::move(skipped)};
  }

 private:
  Services& s_;
  // Guards midi_usable_, which is written only inside the call_once in Midi and read after it, so
  // calls from several threads see the finished value without a mutex.
  std::once_flag midi_probed_;
  bool midi_usable_ = false;
  const std::string name_;
  store::Store& store_;
  const std::shared_ptr<relayaddr::List> relay_;
  const std::string os_;
};

}  // namespace

std::unique_ptr<mcp::ToolHost> HostTools(Services& services, const GlobalFlags& f, store::Store& store,
                                         std::shared_ptr<relayaddr::List> relay, const std::string& os) {
  return std::make_unique<Tools>(services, f, store, std::move(relay), os);
}

std::unique_ptr<Assistant> Assistant::Start(Services& services, const GlobalFlags& f, store::Store& store,
                                            std::shared_ptr<relayaddr::List> relay, const std::string& os) {
  // The constructor is private, so std::make_unique couldn't call it.
  std::unique_ptr<Assistant> a(new Assistant());
  // The relay is copied here, not moved, because the remote's set-up below still reads it.
  a->tools_ = HostTools(services, f, store, relay, os);
  mcp::AddTools(a->frame_, *a->tools_);
  // The deck store and the notices opened with the deck feature.
  a->frame_.Started();
  const mcp::Caller caller = a->caller();

  if (auto remote = mcp::Remote::Open(f.dir); !remote) {
    base::Logf("mcp: remote assistants are off: %v", remote.error());
  } else {
    a->remote_ = std::move(*remote);
    a->remote_->name = f.name;
    // The remote gets the first base of the list; no list and an empty list both give an empty
    // string.
    a->remote_->relay = relay && !relay->bases().empty() ? relay->bases().front() : "";
    // Each relayed request is answered when its tools answer, like a local one.
    a->remote_->serve = [caller](const std::string& client, const std::string& body,
                                 const std::map<std::string, std::string>& headers, mcp::Remote::Served done) {
      mcp::ServeRemote(kVersion, caller, client + " (remote)", body, headers,
                       [done = std::move(done)](mcp::RemoteAnswer r) { done(r.status, std::move(r.body)); });
    };
  }
  mcp::Admin admin;
  if (a->remote_) {
    // The raw pointer holds because calls_ is declared after remote_ and so is destroyed before
    // it. Without a remote, admin stays an empty function.
    admin = [r = a->remote_.get()](const std::string& command, const std::string& code) { return r->Command(command, code); };
  }
  auto calls = mcp::CallServer::Listen(base::Loop::Shared(), mcp::SocketPath(f.dir), caller, admin);
  if (!calls) {
    base::Logf("mcp: `quillmere-host mcp` won't reach this host: %v", calls.error());
  } else {
    a->calls_ = std::move(*calls);
  }
  // Port 0 turns local HTTP off; the remote and the call socket opened above stay in use.
  if (f.mcp_port == 0) return a;
  const mcp::TokenResult token = mcp::Token(f.dir);
  if (!token.written) {
    base::Logf("mcp: no token for HTTP: %v", token.written.error());
    return a;
  }
  const int port = int(f.mcp_port);
  // Said once the port is held: a port still held by the copy before this
  // one is got later, in the background.
  const auto listening = [port, bridged = a->calls_ != nullptr] {
    // Port and bridged are captured by value, because this can run in the background after Start
    // has returned.
    base::Logf("mcp: AI assistants reach this host at http://127.0.0.1:%d%s%s", port, "/mcp",
               bridged ? " (and through quillmere-host mcp)" : "");
  };
  if (auto http = mcp::HttpEndpoint::Serve(kVersion, caller, port, token.token, std::chrono::milliseconds(100),
                                           listening);
      !http) {
    base::Logf("mcp: HTTP on 127.0.0.1:%d: %v", port, http.error());
  } else {
    a->http_ = std::move(*http);
  }
  return a;
}

// Does nothing when the remote didn't open. The hooks hold a reference to the client and a raw
// pointer to the remote, so neither may be used through them once the other is gone.
void Assistant::UseRelay(relay::Client& client) {
  if (!remote_) return;
  remote_->send = [&client](const base::Json& message) { return client.Send(message); };
  client.ready = [r = remote_.get()] { r->Announce(); };
  client.message = [r = remote_.get()](const std::string& text) { return r->Received(text); };
}

// The call server goes before the remote, since its admin commands call into the remote. The
// pointers stay set, so the destructor repeats Close and Wait after an explicit Stop.
void Assistant::Stop() {
  if (http_) http_->Close();
  if (calls_) calls_->Close();
  if (remote_) remote_->Wait();
}

// The body runs before the members are destroyed, so the transports stop while the frame and the
// tool host still exist.
Assistant::~Assistant() { Stop(); }

}  // namespace quillmere::cmd

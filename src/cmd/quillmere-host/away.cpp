/*
 * Wires mailbox senders and the away alerts into a running host. UseMailbox chooses by the host's
 * role whether notes go to the relay or are forwarded, and StartAway gives such a sender to the
 * away service, then joins that service to the host, the sessions and the guard's desk. The
 * lambdas that call back into the away service hold it weakly and do nothing, or answer false,
 * once it is gone. Those that look up devices hold the store by reference, so it must outlive
 * them.
 */
#include "cmd/quillmere-host/away.h"

#include "agents/away/feature.h"
#include "cmd/quillmere-host/features.h"
#include "cmd/quillmere-host/global_flags.h"
#include "core/base/bytes.h"
#include "core/base/path_text.h"
#include "host/host.h"

namespace quillmere::cmd {
namespace {

base::Time Now() { return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()); }

}  // namespace

void UseRelay(mailbox::Sender& mail, std::shared_ptr<relayaddr::List> relay, store::Store& store) {
  mail.relay = [relay, &store]() -> std::optional<mailbox::Relay> {
    if (!relay) return std::nullopt;
    // Room and secret are read from the store at each call, so a later change there is picked up.
    return mailbox::Relay{relay, store.Room(), store.RelaySecret(), nullptr};
  };
  // A device counts as paired only with a whole key.
  mail.device_key = [&store](const std::string& id) -> std::optional<base::Bytes> {
    for (const auto& d : store.Devices()) {
      if (d.id != id) continue;
      auto key = base::HexDecode(d.key);
      // 64 hex digits decode to the 32 bytes wanted; a key of any other length, or one that
      // doesn't decode, makes the device count as unpaired.
      if (key && key->size() == 32) return *key;
      return std::nullopt;
    }
    return std::nullopt;
  };
}

void UseWorker(mailbox::Sender& mail, std::function<void(mailbox::Note)> forward, store::Store& store) {
  mail.forward = std::move(forward);
  mail.relay = [] { return std::optional<mailbox::Relay>(mailbox::Relay{}); };
  mail.device_key = [&store](const std::string& id) -> std::optional<base::Bytes> {
    for (const auto& d : store.Devices()) {
      // The answer is a present but empty value, so a caller must test the optional and not the
      // key's size.
      if (d.id == id) return base::Bytes{};
    }
    return std::nullopt;
  };
}

void UseMailbox(mailbox::Sender& mail, host::Host& host, std::shared_ptr<relayaddr::List> relay,
                store::Store& store) {
  if (!host.config().worker) return UseRelay(mail, std::move(relay), store);
  UseWorker(
      mail,
      [&host](mailbox::Note n) {
        // The note's fields and its done callback are separate members, so moving them in one call
        // is fine in either order.
        host.ForwardNote({n.what, n.device, std::move(n.plaintext), n.quiet, n.once, n.maybe}, std::move(n.done));
      },
      store);
}

std::shared_ptr<agents::away::Service> StartAway(Services& s, const GlobalFlags& f, store::Store& store,
                                               std::shared_ptr<relayaddr::List> relay) {
  auto mail = std::make_unique<mailbox::Sender>();
  UseMailbox(*mail, *s.host, std::move(relay), store);
  auto away = std::make_shared<agents::away::Service>(f.dir, f.name, std::move(mail));
  s.host->AddFeature(std::make_shared<agents::away::Feature>(away, [&store](const std::string& device) {
    // Only a stored device with an empty kind passes; an unknown id gives false.
    for (const auto& d : store.Devices()) {
      if (d.id == device) return d.kind.empty();
    }
    return false;
  }));
  const std::weak_ptr<agents::sessions::Service> sessions = s.sessions;
  const std::weak_ptr<agents::away::Service> weak = away;
  if (s.sessions) {
    // Held weakly because the sessions service is handed checks built on the away service below,
    // and strong pointers both ways could keep the two alive.
    away->SetReconsider([sessions] {
      if (auto service = sessions.lock()) service->Reconsider();
    });
    // The first background watcher; the features after it add theirs beside it.
    s.sessions->CheckFor(std::make_shared<agents::away::Checks>(away));
  }
  if (s.desk) {
    s.desk->noticed = [weak](const agents::guard::Notice& n) {
      if (auto a = weak.lock()) a->Guarded(Now(), n);
    };
  }
  return away;
}

std::function<bool()> Listens(const std::shared_ptr<agents::away::Service>& away) {
  return [weak = std::weak_ptr(away)] {
    auto a = weak.lock();
    return a && a->Listening(Now());
  };
}

void AwayNotices(deck::Feature& deck, std::shared_ptr<notices::Queue> queue,
                 const std::shared_ptr<agents::away::Service>& away) {
  // Without a service or a queue the deck's away hook is left as it was.
  if (!away || !queue) return;
  deck.away = [weak = std::weak_ptr(away), queue](const std::string& device, const notices::Notice& n) {
    auto a = weak.lock();
    // Not left again on the retry once the phone has seen it.
    return a && a->Notice(device, n.id, n, [queue, device, id = n.id] { return queue->Waits(device, id); });
  };
}

}  // namespace quillmere::cmd

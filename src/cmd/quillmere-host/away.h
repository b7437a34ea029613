#pragma once
// The away alerts in a running host: their mailbox sender, the service over
// the data folder, AWAY_SETTING on the links, the sessions service's
// background checks, the guard's question of who can hear and its
// background decisions, and the notices no link showed.

#include <functional>
#include <memory>

#include "agents/away/service.h"
#include "features/deck/feature.h"
#include "net/mailbox/sender.h"
#include "net/relayaddr/relayaddr.h"
#include "net/store/store.h"

namespace quillmere::host {
class Host;
}

namespace quillmere::cmd {

struct GlobalFlags;
struct Services;

// Points a feature's mailbox sender at the relay (none: it leaves nothing)
// with the room of the pairing store, and at each paired device's key.
void UseRelay(mailbox::Sender& mail, std::shared_ptr<relayaddr::List> relay, store::Store& store);

// Points a sender of the user's worker at the per-session host, which alone
// reaches the relay: every note goes to forward, a relay counts as known, and
// a device of the worker's pairing store counts as paired (its key stays with
// the per-session host).
void UseWorker(mailbox::Sender& mail, std::function<void(mailbox::Note)> forward, store::Store& store);

// A feature's mailbox sender as this host's role wants it: through the
// per-session host in the user's worker, else through the relay.
void UseMailbox(mailbox::Sender& mail, host::Host& host, std::shared_ptr<relayaddr::List> relay,
                store::Store& store);

// Makes the away alerts and joins them to the host, the sessions service and
// the guard's desk; before the desk listens.
std::shared_ptr<agents::away::Service> StartAway(Services& s, const GlobalFlags& f, store::Store& store,
                                               std::shared_ptr<relayaddr::List> relay);

// Whether some phone's away alerts hear the guard's questions now.
std::function<bool()> Listens(const std::shared_ptr<agents::away::Service>& away);

// Notices that no link of a phone showed go to its mailbox while they wait.
void AwayNotices(deck::Feature& deck, std::shared_ptr<notices::Queue> queue,
                 const std::shared_ptr<agents::away::Service>& away);

}  // namespace quillmere::cmd

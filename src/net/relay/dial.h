#pragma once
// The phone side of the relay, for a peer that links to a host through the
// host's phone relay address: the same Socket the host serves.

#include <memory>
#include <string_view>

#include "core/base/context.h"
#include "net/relay/socket.h"
#include "net/relayaddr/relayaddr.h"
#include "net/web/web.h"

namespace quillmere::relay {

// Opens the relay URL on the list's bases when it names one of them (else
// on its own base) and waits for the relay's readiness under ctx. The socket
// returned lives on after ctx ends. web: RelayWeb() when null.
base::Result<std::unique_ptr<Socket>> Dial(const base::Context& ctx, const std::shared_ptr<relayaddr::List>& list,
                                           std::string_view url, web::Client* web = nullptr);

// A close by the relay as a readable failure: "relay: <reason>", or
// "relay closed the link (<status>)" without a reason; others unchanged.
base::Error Closed(const base::Error& failure);

}  // namespace quillmere::relay

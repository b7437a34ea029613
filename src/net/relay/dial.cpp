/*
 * Opens the phone's side of a link: it takes the bases and path from the URL, connects through
 * OpenOnBase, and reads past binary frames and notes until a text announces readiness.
 */
#include "net/relay/dial.h"

#include <algorithm>

#include "core/base/format.h"
#include "net/relay/client.h"

namespace quillmere::relay {

base::Error Closed(const base::Error& failure) {
  const auto* close = failure.As<web::CloseDetail>();
  if (close == nullptr) return failure;
  if (!close->reason.empty()) return base::Error::WithCause("relay: " + close->reason, failure);
  return base::Error::WithCause(base::Sprintf("relay closed the link (%d)", close->code), failure);
}

base::Result<std::unique_ptr<Socket>> Dial(const base::Context& ctx, const std::shared_ptr<relayaddr::List>& list,
                                           std::string_view url, web::Client* web) {
  web::Client& client = web ? *web : *RelayWeb();
  const web::Headers headers = {{"X-Pemberlock-Key", relayaddr::AccessKey()}};
  auto [bases, path] = relayaddr::For(list, url);
  std::unique_ptr<web::WebSocket> ws;
  auto st = bases->Try(ctx, [&](const base::Context& c, const std::string& base) -> base::Status {
    // The room secret is not among these headers, so a plain base is not refused here.
    auto opened = OpenOnBase(c, client, base, path, headers, false);
    if (!opened) return base::Fail(opened.error());
    ws = std::move(*opened);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  ws->SetReadLimit(static_cast<uint64_t>(wire::kDefaultMaxFrame));
  bool p2p = false;
  while (true) {
    auto m = ws->Read(ctx);
    if (!m) {
      ws->Drop();
      return base::Fail(Closed(m.error()));
    }
    if (!m->text) continue;
    std::string bare = m->data;
    // Only spaces are removed: "ready" : true counts as readiness, while a tab or newline before
    // true does not.
    bare.erase(std::remove(bare.begin(), bare.end(), ' '), bare.end());
    if (bare.find("\"ready\":true") != std::string::npos) break;
    if (auto note = ReadNote(m->data)) p2p = *note;
  }
  // A fresh background child keeps the link alive after ctx ends; p2p carries the last note read
  // before readiness.
  return std::make_unique<Socket>(std::move(ws), base::Context::Background().Child(), p2p);
}

}  // namespace quillmere::relay

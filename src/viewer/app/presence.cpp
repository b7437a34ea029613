/*
 * Rewrites a host's relay phone URL into its presence URL, asks the bases of the matching relay
 * list for it, and reduces whatever comes back to online, offline or no answer.
 */
#include "viewer/app/presence.h"

#include "core/base/json.h"
#include "core/base/log.h"
#include "net/web/web.h"

namespace quillmere::viewer::app {

std::optional<bool> Presence(const base::Context& ctx, const std::string& relay_url,
                             const std::shared_ptr<relayaddr::List>& relays) {
  std::string url = relay_url;
  const auto at = url.find("/v1/phone/");
  if (at == std::string::npos) return std::nullopt;
  url.replace(at, 10, "/v1/presence/");
  auto [list, path] = relayaddr::For(relays, url);
  if (!list) return std::nullopt;
  web::Options options;
  options.request_timeout = std::chrono::seconds(5);
  web::Client client(options);
  std::optional<bool> online;
  const auto st = list->Try(ctx, [&](const base::Context& c, const std::string& base) -> base::Status {
    auto answer = client.Do(c, "GET", relayaddr::HTTP(base) + path, {{"X-Pemberlock-Key", relayaddr::AccessKey()}});
    if (!answer) return base::Fail(relayaddr::Unreachable(answer.error()));
    // Checked before the body is read, so an answer refused here can't set online even with a
    // well-formed 200.
    if (auto stranger = relayaddr::Stamped(base, relayaddr::Answer{answer->status, answer->reason,
                                                                    answer->Header("X-Quillmere-Relay")}))
      return base::Fail(*stranger);
    // A 200 whose online is missing or not a boolean, such as the text "yes", falls through to the
    // failure below.
    if (answer->status == 200) {
      auto j = base::ParseJson(answer->body);
      if (j && j->is_object() && j->contains("online") && (*j)["online"].is_boolean()) {
        online = (*j)["online"].get<bool>();
        return base::Ok();
      }
    }
    return base::Fail("the relay's answer: " + answer->StatusLine());
  });
  if (!st) return std::nullopt;
  return online;
}

}  // namespace quillmere::viewer::app

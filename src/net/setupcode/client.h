#pragma once
// The client of the relay's setup-code service: the computer tells it that
// a phone's code is in use here (a step), where the phone can find this
// computer (a claim), or takes a claim back. Holds no state between calls,
// so one client may serve several tasks at once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/format.h"
#include "net/relayaddr/relayaddr.h"
#include "net/web/web.h"

namespace quillmere::setupcode {

// Compared by identity.
const base::Error& ErrRunOut();         // the service answered 404
const base::Error& ErrTooManyClaims();  // the service answered 409

// A failure worth trying again, with the wait the service asked for.
struct RetryDetail : base::ErrorDetail {
  explicit RetryDetail(base::Duration a) : after(a) {}
  base::Duration after;
};
bool Retryable(const base::Error& err);
base::Duration RetryAfter(const base::Error& err);
// A Retry-After header's whole seconds, 1 to 3600; anything else no wait.
base::Duration ParseRetryAfter(std::string_view value);

// base without one trailing "/", made HTTP, then "/v1/setup/<locator>/<action>".
std::string Endpoint(std::string_view base, std::string_view code, std::string_view action);

inline constexpr size_t kLongestClaimLink = 1024;

struct Claimed {
  int n = 0;                 // how many claims the code has had
  base::Duration left{0};    // the phone code's remaining life
};

class Client {
 public:
  std::shared_ptr<relayaddr::List> relay;  // none: nothing to tell
  std::string os;
  std::shared_ptr<web::Client> http;       // a client limited to 15 s a request when empty
  std::string agent;                       // "quillmere-host" when empty
  // Replaces the wait between claims; false when the whole wait did not pass.
  std::function<bool(const base::Context&, base::Duration)> sleep;

  base::Result<base::Duration> Step(const base::Context& ctx, std::string_view code, std::string_view step) const;
  base::Result<Claimed> Claim(const base::Context& ctx, std::string_view code, std::string_view link) const;
  // Claim, tried up to four times while the failures are worth retrying,
  // asking go_on (when given) before every try.
  base::Result<Claimed> ClaimUntilAnswered(const base::Context& ctx, std::string_view code, std::string_view link,
                                           const std::function<bool()>& go_on) const;
  base::Status Withdraw(const base::Context& ctx, std::string_view code, std::string_view arming) const;

 private:
  base::Result<Claimed> Post(const base::Context& ctx, std::string_view code, std::string_view action,
                             const std::string& body) const;
};

}  // namespace quillmere::setupcode

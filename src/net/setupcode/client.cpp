/*
 * Posts JSON to the relay's setup-code addresses and sorts the HTTP status into a result, one of
 * two fixed errors, a retryable failure or a plain refusal. Step, Claim and Withdraw each build a
 * body and hand it to Post. ClaimUntilAnswered repeats Claim, and what decides a repeat is the
 * RetryDetail that Post attached to the error.
 */
#include "net/setupcode/client.h"

#include <algorithm>

#include "core/base/json.h"
#include "core/base/json_members.h"
#include "core/base/unicode.h"
#include "core/shown/shown.h"
#include "net/setupcode/code.h"

namespace quillmere::setupcode {

namespace {

using namespace std::chrono_literals;

constexpr size_t kAnswerLimit = 4096;
constexpr base::Duration kLongestRetryAfter = 3600s;
constexpr int64_t kLongestLeft = int64_t(1) << 31;
constexpr base::Duration kLongestClaimWait = 120s;
// One wait follows each failed try but the last, so three entries mean four tries. Each is a
// minimum that the service's Retry-After can lengthen.
constexpr base::Duration kClaimWaits[] = {3s, 10s, 30s};

std::shared_ptr<web::Client> OwnClient() {
  static const std::shared_ptr<web::Client> client = [] {
    web::Options o;
    o.request_timeout = 15s;
    return std::make_shared<web::Client>(o);
  }();
  return client;
}

// The cause's message stays as it is; the detail alone marks the error as retryable, and a zero
// wait means that the service asked for none.
base::Error Retry(const base::Error& cause, base::Duration after) {
  return base::Error::WithCause(cause.message(), cause).WithDetail(std::make_shared<RetryDetail>(after));
}

}  // namespace

const base::Error& ErrRunOut() {
  // Never deleted, so the reference stays valid even while other statics are destroyed, and the
  // one object serves comparison by identity.
  static const base::Error& e = *new base::Error(base::Error::Sentinel("the code has run out"));
  return e;
}

const base::Error& ErrTooManyClaims() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("the code was claimed too many times"));
  return e;
}

bool Retryable(const base::Error& err) { return err.As<RetryDetail>() != nullptr; }

base::Duration RetryAfter(const base::Error& err) {
  const auto* d = err.As<RetryDetail>();
  return d ? d->after : base::Duration::zero();
}

base::Duration ParseRetryAfter(std::string_view value) {
  value = base::TrimSpace(value);
  // Nine digits hold at most 999999999, so neither n nor the duration can overflow. A longer
  // number gives no wait rather than the longest one.
  if (value.empty() || value.size() > 9) return base::Duration::zero();
  int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return base::Duration::zero();
    n = n * 10 + (c - '0');
  }
  if (n < 1) return base::Duration::zero();
  return std::min<base::Duration>(std::chrono::seconds(n), kLongestRetryAfter);
}

std::string Endpoint(std::string_view base, std::string_view code, std::string_view action) {
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return relayaddr::HTTP(base) + "/v1/setup/" + Locator(code) + "/" + std::string(action);
}

base::Result<Claimed> Client::Post(const base::Context& ctx, std::string_view code, std::string_view action,
                                   const std::string& body) const {
  if (!relay) return base::Fail("no relay to tell");
  // OwnClient hands back a temporary pointer, but its static one keeps the client alive for as
  // long as this reference is used.
  web::Client& client = http ? *http : *OwnClient();
  const web::Headers headers = {{"Content-Type", "application/json"},
                                {"X-Pemberlock-Key", relayaddr::AccessKey()},
                                {"User-Agent", agent.empty() ? std::string("quillmere-host") : agent}};
  int status = 0;
  base::Duration after{0};
  std::string text;
  base::Status tried = relay->Try(ctx, [&](const base::Context& c, const std::string& b) -> base::Status {
    const std::string url = Endpoint(b, code, action);
    auto parsed = web::ParseUrl(url);
    if (!parsed) return base::Fail(parsed.error());
    auto res = client.Do(c, "POST", url, headers, body);
    if (!res) return base::Fail(relayaddr::Unreachable(res.error()));
    const relayaddr::Answer answer{res->status, res->reason, res->Header("X-Quillmere-Relay")};
    if (auto e = relayaddr::Stamped(b, answer)) return base::Fail(*e);
    status = res->status;
    after = ParseRetryAfter(res->Header("Retry-After"));
    text = res->body.substr(0, kAnswerLimit);
    return base::Ok();
  });
  if (!tried) return base::Fail(Retry(tried.error(), base::Duration::zero()));
  // A 200 is a success even when the body is no JSON object: n and left then stay 0. Other 2xx
  // statuses fall through to the refusal at the end.
  if (status == 200) {
    Claimed c;
    auto j = base::ParseJson(text);
    if (j && j->is_object()) {
      c.n = static_cast<int>(std::clamp<int64_t>(base::MemberInt(*j, "n"), INT32_MIN, INT32_MAX));
      // Held far below what a nanosecond count holds (2^31 s is 68 years), so that now plus
      // the time left can't overflow either; the store caps the armed code's end anyway.
      c.left = std::chrono::seconds(std::clamp<int64_t>(base::MemberInt(*j, "left"), 0, kLongestLeft));
    }
    return c;
  }
  if (status == 404) return base::Fail(ErrRunOut());
  if (status == 409) return base::Fail(ErrTooManyClaims());
  if (status == 429 || status >= 500) return base::Fail(Retry(base::Errorf("the relay answered %d", status), after));
  // The body is the relay's text: it reaches the log and the terminal only as one safe line.
  return base::Failf("the relay refused it (%d: %s)", status, shown::Line(base::TrimSpace(text), kAnswerLimit));
}

base::Result<base::Duration> Client::Step(const base::Context& ctx, std::string_view code,
                                          std::string_view step) const {
  base::Json body = base::Json::object();
  body["os"] = os;
  body["step"] = step;
  auto answer = Post(ctx, code, "step", base::WriteJson(body, base::kJsonSorted));
  if (!answer) return base::Fail(answer.error());
  return answer->left;
}

base::Result<Claimed> Client::Claim(const base::Context& ctx, std::string_view code, std::string_view link) const {
  // Checked before anything is sent, and the error carries no RetryDetail, so ClaimUntilAnswered
  // gives up at once.
  if (link.size() > kLongestClaimLink) return base::Failf("the link is %d bytes (at most %d)", link.size(), kLongestClaimLink);
  base::Json body = base::Json::object();
  body["link"] = link;
  body["os"] = os;
  return Post(ctx, code, "claim", base::WriteJson(body, base::kJsonSorted));
}

base::Result<Claimed> Client::ClaimUntilAnswered(const base::Context& ctx, std::string_view code,
                                                 std::string_view link, const std::function<bool()>& go_on) const {
  for (size_t tries = 0;; ++tries) {
    if (go_on && !go_on()) return base::Fail(base::ErrCanceled());
    auto claimed = Claim(ctx, code, link);
    if (claimed || !Retryable(claimed.error())) return claimed;
    // Must come before the lookup below: after the fourth failure tries is 3, one past the last
    // wait.
    if (tries == std::size(kClaimWaits)) return claimed;
    // The table sets the minimum, and kLongestClaimWait limits only what the service asks: after
    // the first failure, Retry-After 7 gives 7 s, 2 gives 3 s and 3600 gives 120 s.
    const base::Duration wait =
        std::max(kClaimWaits[tries], std::min(RetryAfter(claimed.error()), kLongestClaimWait));
    const bool slept = sleep ? sleep(ctx, wait) : ctx.SleepFor(wait);
    if (!slept || ctx.Done()) {
      // A stopped sleep may leave the context without an error of its own; ErrCanceled then stands
      // in.
      if (auto st = ctx.Err(); !st) return base::Fail(st.error());
      return base::Fail(base::ErrCanceled());
    }
  }
}

// Goes to the same address as Claim; the withdraw member in place of link sets the two apart.
base::Status Client::Withdraw(const base::Context& ctx, std::string_view code, std::string_view arming) const {
  base::Json body = base::Json::object();
  body["withdraw"] = arming;
  auto answer = Post(ctx, code, "claim", base::WriteJson(body, base::kJsonSorted));
  if (!answer) return base::Fail(answer.error());
  return base::Ok();
}

}  // namespace quillmere::setupcode

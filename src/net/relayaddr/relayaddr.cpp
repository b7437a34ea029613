/*
 * Holds the relay's base addresses and runs calls against them until one answers. Text is split
 * into bases, which a List keeps unchanged; only the base that last worked varies, under a mutex.
 * Try goes through the bases in that order and moves on only when a failure carries the mark that
 * Unreachable sets, which is also how Stamped reports an answer that did not come from the relay.
 * Key gives the one spelling by which bases are compared, so the ws and http forms of an address
 * count as the same.
 */
#include "net/relayaddr/relayaddr.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>

#include "core/base/ascii.h"
#include "core/base/format.h"
#include "core/base/log.h"

#ifndef QM_RELAY_ACCESS_KEY
#error "QM_RELAY_ACCESS_KEY is set by the build"
#endif
#ifndef QM_RELAY_BUILTIN
#error "QM_RELAY_BUILTIN is set by the build"
#endif

namespace quillmere::relayaddr {
namespace {

// The most one base may take while others are still to be tried; the last one gets whatever time
// the caller has left.
constexpr auto kPerBase = std::chrono::seconds(6);

std::string CutSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Blank items are dropped, so " , ,, " gives an empty list, not four empty bases.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string_view item =
        base::TrimAscii(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The host of a base: the authority without user, port or brackets.
std::string HostOf(std::string_view base) {
  const size_t scheme = base.find("://");
  std::string_view auth = scheme == std::string_view::npos ? base : base.substr(scheme + 3);
  auth = auth.substr(0, auth.find('/'));
  // The last '@' counts, so a user part that itself holds one is cut whole.
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  // Brackets come before the port cut because an IPv6 address has colons of its own: "[::1]:80"
  // gives "::1", while a cut at the first ':' would leave "[".
  if (StartsWith(auth, "[")) {
    const size_t close = auth.find(']');
    return std::string(auth.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(auth.substr(0, auth.find(':')));
}

}  // namespace

const std::string& AccessKey() {
  static const std::string key = QM_RELAY_ACCESS_KEY;
  return key;
}

const std::string& BuiltinText() {
  static const std::string text = QM_RELAY_BUILTIN;
  return text;
}

base::Error Unreachable(const base::Error& cause) {
  return base::Error::WithCause(cause.message(), cause).WithDetail(std::make_shared<UnreachableDetail>());
}

// Goes by the detail's type alone; the message plays no part.
bool IsUnreachable(const base::Error& err) { return err.As<UnreachableDetail>() != nullptr; }

// bases_ is const, so the slashes must be cut before it is initialized; that lets it be read
// without the lock.
List::List(std::vector<std::string> bases) : bases_([&] {
  for (auto& b : bases) b = CutSlash(std::move(b));
  return std::move(bases);
}()) {}

// Copies good_ under the lock and builds the list outside it. With A, B, C and good_ at B the
// result is B, A, C.
std::vector<std::string> List::Order() const {
  std::string good;
  {
    std::lock_guard lock(mu_);
    good = good_;
  }
  if (good.empty()) return bases_;
  std::vector<std::string> out{good};
  for (const auto& b : bases_) {
    if (b != good) out.push_back(b);
  }
  return out;
}

std::string List::Primary() const { return bases_.empty() ? std::string() : bases_.front(); }

void List::Worked(const std::string& base) {
  std::lock_guard lock(mu_);
  good_ = base;
}

base::Status List::Try(const base::Context& ctx, const Call& call) {
  // A snapshot: a Worked call from another thread does not reorder this run, and no lock is held
  // while call runs.
  const std::vector<std::string> order = Order();
  if (order.empty()) return base::Fail("no relay address");
  base::Status last;
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string& b = order[i];
    if (i > 0) {
      base::Logf("relay: %s unreachable (%v): trying %s", Bare(order[i - 1]), last.error(), Bare(b));
    }
    const size_t remaining = order.size() - i;
    if (remaining > 1) {
      base::Duration limit = kPerBase;
      if (auto deadline = ctx.deadline()) {
        const auto left = *deadline - base::Clock::now();
        // An equal share of the time left, worked out anew for each base, so time a quick failure
        // saves goes to the later ones. With two bases, 8 s left gives the first 4 s; 20 s would
        // give 10 s, which the cap cuts to 6 s.
        limit = std::min(limit, base::Duration(left / static_cast<int64_t>(remaining)));
      }
      base::Context own = ctx.WithTimeout(limit);
      last = call(own, b);
      // call must be finished with its context when it returns, since it is cancelled here.
      own.Cancel();
    } else {
      last = call(ctx, b);
    }
    // A failure without the mark means the base did answer. It is remembered as working and its
    // error is returned, as another base is no cure for a refusal.
    if (last || !IsUnreachable(last.error())) {
      Worked(b);
      return last;
    }
    // Once the caller's own context has ended, the remaining bases are not tried.
    if (ctx.Done()) break;
  }
  return last;
}

std::shared_ptr<List> New(std::vector<std::string> bases) { return std::make_shared<List>(std::move(bases)); }

std::shared_ptr<List> Parse(std::string_view text) {
  std::vector<std::string> items = Split(text);
  if (items.empty()) return nullptr;
  return New(std::move(items));
}

std::shared_ptr<List> Builtin() {
  // All callers share this list, so a base that worked for one comes first for the next.
  static const std::shared_ptr<List> list = New(Split(BuiltinText()));
  return list;
}

std::pair<std::shared_ptr<List>, std::string> For(const std::shared_ptr<List>& list, std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t slash = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  const std::string_view base = url.substr(0, slash);
  const std::string path = slash == std::string_view::npos ? std::string() : std::string(url.substr(slash));
  const std::string key = Key(base);
  if (list) {
    for (const auto& b : list->bases()) {
      // Returning the caller's list keeps its memory of the base that worked; a new list starts
      // without one.
      if (Key(b) == key) return {list, path};
    }
  }
  return {New({std::string(base)}), path};
}

std::string HTTP(std::string_view url) {
  if (StartsWith(url, "wss://")) return "https://" + std::string(url.substr(6));
  if (StartsWith(url, "ws://")) return "http://" + std::string(url.substr(5));
  return std::string(url);
}

std::string WS(std::string_view url) {
  if (StartsWith(url, "https://")) return "wss://" + std::string(url.substr(8));
  if (StartsWith(url, "http://")) return "ws://" + std::string(url.substr(7));
  return std::string(url);
}

std::string Key(std::string_view base) {
  std::string s(base);
  if (!s.empty() && s.back() == '/') s.pop_back();
  std::string lower = s;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (StartsWith(lower, "wss://")) {
    lower = "https://" + lower.substr(6);
  } else if (StartsWith(lower, "ws://")) {
    lower = "http://" + lower.substr(5);
  }
  return lower;
}

// The result points into base's text and must not outlive it.
std::string_view Bare(std::string_view base) {
  const size_t scheme = base.find("://");
  return scheme == std::string_view::npos ? base : base.substr(scheme + 3);
}

std::optional<base::Error> Stamped(std::string_view base, const std::optional<Answer>& answer) {
  if (!answer || answer->status == 101 || !answer->stamp.empty()) return std::nullopt;
  const std::string key = Key(base);
  // Only built-in bases are held to the stamp; for any other base an unstamped answer passes.
  for (const auto& b : Builtin()->bases()) {
    if (Key(b) == key) {
      const std::string line = answer->reason.empty() ? std::to_string(answer->status)
                                                      : std::to_string(answer->status) + " " + answer->reason;
      return Unreachable(base::Error(
          base::Sprintf("something on this network answered for %s (%s), not the relay", Bare(base), line)));
    }
  }
  return std::nullopt;
}

bool PlainAndRemote(std::string_view base) {
  const std::string key = Key(base);
  if (!StartsWith(key, "http://")) return false;
  const std::string host = HostOf(key);
  if (host == "localhost") return false;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  // A host that does not parse as an address is a name, and counts as remote without being looked
  // up: "127.0.0.1.example" is remote.
  return ec || !addr.is_loopback();
}

}  // namespace quillmere::relayaddr

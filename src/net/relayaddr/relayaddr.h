#pragma once
// The relay service's addresses: an ordered list of bases that remembers the
// one that last worked, and Try, which runs one call against them in turn.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace quillmere::relayaddr {

// The relay access key every installation sends in "X-Pemberlock-Key". It is
// fixed when the program is built (QM_RELAY_ACCESS_KEY) and never logged.
const std::string& AccessKey();

// The two built-in bases, main deployment first, joined by ",".
const std::string& BuiltinText();

// Marks a failure that happened before the base answered: the next base is
// tried. The message stays the cause's, and the cause stays reachable.
struct UnreachableDetail : base::ErrorDetail {};
base::Error Unreachable(const base::Error& cause);
bool IsUnreachable(const base::Error& err);

// What a base answered to an HTTP request, as far as Stamped needs it.
struct Answer {
  int status = 0;
  std::string reason;  // the reason phrase
  std::string stamp;   // the "X-Quillmere-Relay" header, empty when absent
};

class List {
 public:
  // Bases in order, each with one trailing "/" cut.
  explicit List(std::vector<std::string> bases);

  // The base that last worked first, then the others in order.
  std::vector<std::string> Order() const;
  // The first base whatever worked last; empty for a list without bases.
  std::string Primary() const;
  void Worked(const std::string& base);
  const std::vector<std::string>& bases() const { return bases_; }

  using Call = std::function<base::Status(const base::Context&, const std::string& base)>;
  // Runs call on each base in Order until one is not unreachable (see .cpp).
  base::Status Try(const base::Context& ctx, const Call& call);

 private:
  const std::vector<std::string> bases_;
  mutable std::mutex mu_;
  std::string good_;
};

std::shared_ptr<List> New(std::vector<std::string> bases);
// Bases separated by ","; nullptr when none is left (the relay is off).
std::shared_ptr<List> Parse(std::string_view text);
// The built-in list, made once.
std::shared_ptr<List> Builtin();

// The list to try for a URL, and the URL's path: list itself when it holds
// the URL's base, else a list of that base alone.
std::pair<std::shared_ptr<List>, std::string> For(const std::shared_ptr<List>& list, std::string_view url);

// "wss://" to "https://", "ws://" to "http://"; anything else unchanged.
std::string HTTP(std::string_view url);
// "https://" to "wss://", "http://" to "ws://"; anything else unchanged.
std::string WS(std::string_view url);

// The text two bases are compared by.
std::string Key(std::string_view base);
// The base without its scheme.
std::string_view Bare(std::string_view base);

// An unreachable failure when something other than the relay answered for a
// built-in base: a non-101 answer without the relay's stamp.
std::optional<base::Error> Stamped(std::string_view base, const std::optional<Answer>& answer);

// True for http:// and ws:// bases whose host is not a loopback address:
// the room secret and sealed notes never go there.
bool PlainAndRemote(std::string_view base);

}  // namespace quillmere::relayaddr

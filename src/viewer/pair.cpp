#include "viewer/pair.h"

#include <algorithm>
#include <cctype>

#include <re2/re2.h>

#include "core/base/ascii.h"
#include "core/base/bytes.h"
#include "core/base/log.h"
#include "core/protocol/kinds.h"
#include "net/relay/socket.h"
#include "net/setupcode/code.h"
#include "net/wire/record.h"
#include "viewer/handshake.h"
#include "viewer/link_core.h"
#include "viewer/race.h"
#include "viewer/times.h"

namespace quillmere::viewer {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool AddressText(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '%';
  });
}

bool Hex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A decimal port from 1 to 65535.
std::optional<int> Port(std::string_view s) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int p = std::stoi(std::string(s));
  if (p < 1 || p > 65535) return std::nullopt;
  return p;
}

// Percent-decoding of a query part, "+" as a space; none for a bad escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Split {
  std::string host, port;
};
// As a network address is split: the port after the last colon, an IPv6 host in brackets.
std::optional<Split> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return std::nullopt;
    return Split{std::string(s.substr(1, end - 1)), std::string(s.substr(end + 2))};
  }
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
  return Split{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

const char* const kClosedWhilePairing = "The computer closed the link while pairing. Try again with its new code.";

}  // namespace

bool PairsWithCPace(std::string_view field) {
  while (true) {
    const size_t comma = field.find(',');
    if (base::TrimAscii(field.substr(0, comma)) == "2") return true;
    if (comma == std::string_view::npos) return false;
    field.remove_prefix(comma + 1);
  }
}

std::string CleanRelayURL(std::string_view text) {
  // RE2: the text comes from the host and may be long; the match takes linear time.
  static const RE2& re = *new RE2(R"(wss?://[A-Za-z0-9.-]+(:\d{1,5})?(/[A-Za-z0-9._-]+)*/v1/phone/[0-9a-f]{64})");
  const std::string t(base::TrimAscii(text));
  return RE2::FullMatch(t, re) ? t : std::string();
}

std::string NormalizeCode(std::string_view typed) {
  std::string code = setupcode::Normalize(typed);
  return code.size() == 8 ? code : std::string();
}

base::Result<PairTarget> ParsePairInput(std::string_view input) {
  input = base::TrimAscii(input);
  if (input.empty()) return base::Fail("Type an address or paste a pairing link.");
  PairTarget t;
  if (Lower(input).rfind("pemberlock://", 0) == 0) {
    std::string_view rest = input.substr(13);
    const size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    const size_t q = rest.find('?');
    const std::string_view host_part = rest.substr(0, std::min(q, rest.find('/')));
    if (host_part != "pair" || std::any_of(input.begin(), input.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        })) {
      return base::Fail("That isn't a Quillmere pairing link.");
    }
    std::map<std::string, std::string> fields;  // the first value of each
    if (q != std::string_view::npos) {
      std::string_view query = rest.substr(q + 1);
      while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t eq = pair.find('=');
        auto k = Unescape(pair.substr(0, eq));
        auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!k || !v) continue;
        fields.emplace(*k, *v);
      }
    }
    auto field = [&](const char* k) {
      auto it = fields.find(k);
      return it == fields.end() ? std::string() : it->second;
    };
    if (auto id = Lower(field("id")); Hex(id, 32)) t.id = id;
    t.name = field("n");
    t.os = field("o");
    if (auto p = Port(field("p"))) t.port = *p;
    std::string_view a = fields.count("a") ? std::string_view(fields["a"]) : std::string_view();
    while (!a.empty()) {
      const size_t comma = a.find(',');
      const std::string_view one = base::TrimAscii(a.substr(0, comma));
      if (AddressText(one)) t.addresses.emplace_back(one);
      if (comma == std::string_view::npos) break;
      a.remove_prefix(comma + 1);
    }
    t.code = NormalizeCode(field("c"));
    if (auto r = Lower(field("r")); Hex(r, 64)) t.room = r;
    t.cpace = PairsWithCPace(field("m"));
    if (t.addresses.empty() && t.room.empty()) return base::Fail("That pairing link has no address in it.");
    return t;
  }
  std::string host(input);
  if (auto split = SplitHostPort(input)) {
    auto p = Port(split->port);
    if (!p) return base::Fail("That port isn't right.");
    t.port = *p;
    host = split->host;
  }
  while (!host.empty() && host.front() == '[') host.erase(host.begin());
  while (!host.empty() && host.back() == ']') host.pop_back();
  if (!AddressText(host)) return base::Fail("That isn't an address.");
  t.addresses = {host};
  return t;
}

base::Result<Host> Pair(const base::Context& ctx, Store& store, std::string_view typed, const Identity& identity,
                        const PairTarget& target, const PairOptions& o) {
  const std::string code = NormalizeCode(typed);
  if (code.empty()) return base::Fail("The code has 8 characters, like ABCD-1234.");
  const int port = target.port == 0 ? kDefaultPort : target.port;
  std::vector<std::string> candidates;
  for (const auto& a : target.addresses) candidates.push_back(JoinAddress(a, port));
  const auto relays = o.relays ? o.relays : relayaddr::Builtin();
  std::string relay_address;
  if (!target.room.empty()) relay_address = relayaddr::WS(relays->Primary()) + "/v1/phone/" + target.room;

  base::TaskGroup tasks;
  std::unique_ptr<wire::Framer> carrier;
  std::string path;
  auto tcp = FirstTCP(ctx, candidates, relay_address.empty() ? o.tcp_alone : o.tcp_with_relay, tasks);
  if (tcp) {
    carrier = std::move(tcp->f);
    path = tcp->address;
  } else if (relay_address.empty()) {
    return base::Fail(Friendly(tcp.error()));
  } else {
    base::Logf("viewer: pairing through the relay (%v)", tcp.error());
    auto r = DialRelay(ctx.WithTimeout(o.relay_dial), relays, relay_address, o.web);
    if (!r) return base::Fail(Friendly(r.error()));
    carrier = std::move(*r);
    path = "relay";
  }
  struct Closer {
    wire::Framer& f;
    ~Closer() { (void)f.Close(); }
  } closer{*carrier};

  std::optional<wire::DeviceId> expect;
  if (auto id = base::HexDecode(target.id); id && id->size() == 16) {
    expect.emplace();
    std::copy(id->begin(), id->end(), expect->begin());
  }
  auto hs = ClientHandshake::Pairing(code, target.cpace, store.DeviceID(), expect);
  if (!hs) return base::Fail(hs.error());
  base::Logf("viewer: pairing in mode %d via %s", hs->mode(), path);
  auto out = hs->Run(*carrier, o.handshake);
  if (!out) {
    const auto* refused = out.error().As<RefusedError>();
    if (refused && refused->status == wire::kRefusedPairing) {
      const std::string kind = target.os == "linux"                        ? "linux"
                               : (!target.id.empty() || !target.name.empty()) ? "mac"
                                                                              : "";
      return base::Fail(base::Error(PairingNotOpen(target.name, kind)).WithDetail(std::make_shared<RefusedError>(2)));
    }
    return base::Fail(Friendly(out.error()));
  }
  if (auto st = carrier->WriteFrame(out->keys.client_finished); !st) return base::Fail(st.error());
  wire::Record rx(out->keys.s2c);
  wire::Record tx(out->keys.c2s);
  const std::string host_hex = base::HexEncode(out->host_id);

  (void)carrier->SetReadDeadline(base::Clock::now() +
                                 std::chrono::duration_cast<base::Clock::duration>(o.exchange));
  std::optional<HostInfoFields> hello;
  std::string name, relay_url;
  std::optional<base::Bytes> device_key;
  while (!hello || !device_key) {
    auto frame = carrier->ReadFrame();
    if (!frame) return base::Fail(kClosedWhilePairing);
    auto r = rx.Open(std::move(*frame));
    if (!r) return base::Fail(r.error());
    const auto payload = r->payload();
    if (r->kind == protocol::kHello) {
      hello = HostInfoFields::Parse(payload);
      if (!hello->name.empty()) name = hello->name;
    } else if (r->kind == protocol::kPaired) {
      if (payload.size() < 32) return base::Fail("The computer's answer was damaged.");
      auto j = base::ParseJson(base::AsText(payload.subspan(32)));
      std::string said;
      if (j && j->is_object()) {
        if (auto it = j->find("hostId"); it != j->end() && it->is_string()) said = it->get<std::string>();
      }
      if (Lower(said) != host_hex) return base::Fail("The computer gave two different ids.");
      device_key = base::Bytes(payload.begin(), payload.begin() + 32);
      if (auto it = j->find("name"); name.empty() && it != j->end() && it->is_string()) name = it->get<std::string>();
      if (auto it = j->find("relay"); it != j->end() && it->is_object()) {
        if (auto u = it->find("url"); u != it->end() && u->is_string()) relay_url = CleanRelayURL(u->get<std::string>());
      }
    }
  }

  if (identity) {
    const std::string intro = base::WriteJson(identity(), base::kJsonSorted);
    (void)carrier->WriteFrame(tx.Seal(protocol::kClientInfo, base::AsBytes(intro)));
    (void)ctx.SleepFor(o.after_intro);
  }

  Host entry;
  entry.id = host_hex;
  entry.name = !name.empty() ? name : !target.name.empty() ? target.name : "Computer";
  entry.port = port;
  entry.addresses = target.addresses;
  entry.key = base::HexEncode(*device_key);
  entry.paired_at = SystemNow();
  entry.relay_url = !relay_url.empty() ? relay_url : relay_address;
  ApplyHostInfo(*hello, entry);
  if (path != "relay") {
    entry.last_address = path;
    std::string host_part = path;
    if (auto split = SplitHostPort(path)) host_part = split->host;
    if (std::find(entry.addresses.begin(), entry.addresses.end(), host_part) == entry.addresses.end()) {
      entry.addresses.insert(entry.addresses.begin(), host_part);
    }
  }
  if (auto st = store.Save(entry); !st) return base::Fail(st.error());
  store.Linked(entry.id, path, SystemNow());
  base::Logf("viewer: paired with %s (%s…) via %s", entry.name, entry.id.substr(0, 8), path);
  return entry;
}

}  // namespace quillmere::viewer

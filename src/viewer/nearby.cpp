#include "viewer/nearby.h"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "viewer/dns.h"
#include "viewer/pair.h"
#include "viewer/race.h"
#include "viewer/times.h"

namespace quillmere::viewer {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

const dns::Name& ServiceName() {
  static const dns::Name n = {"_pemberlock", "_tcp", "local"};
  return n;
}

bool LowerHex32(std::string_view s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One service instance heard during a browse.
struct Instance {
  dns::Name name;
  std::string source;
  int port = 0;
  dns::Name target;
  std::optional<std::map<std::string, std::string>> txt;
};

struct Heard {
  std::vector<Instance> instances;                           // in the order first named
  std::map<std::string, std::vector<std::string>> addresses;  // by host name key

  Instance& For(const dns::Name& name, const std::string& source) {
    for (auto& i : instances) {
      if (dns::SameName(i.name, name)) return i;
    }
    instances.push_back(Instance{name, source, 0, {}, std::nullopt});
    return instances.back();
  }
  bool Knows(const dns::Name& name) const {
    return std::any_of(instances.begin(), instances.end(), [&](const Instance& i) { return dns::SameName(i.name, name); });
  }

  void Take(std::span<const uint8_t> msg, const std::string& source) {
    auto records = dns::Parse(msg);
    if (!records) return;
    for (const auto& r : *records) {
      const auto data = r.Data(msg);
      const bool instance_name = r.name.size() > 3 && dns::SameName(dns::Name(r.name.begin() + 1, r.name.end()), ServiceName());
      switch (r.type) {
        case dns::kA:
          if (data.size() == 4) {
            const std::string a = std::to_string(data[0]) + "." + std::to_string(data[1]) + "." +
                                  std::to_string(data[2]) + "." + std::to_string(data[3]);
            auto& list = addresses[dns::NameKey(r.name)];
            if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
          }
          break;
        case dns::kPTR:
          if (dns::SameName(r.name, ServiceName())) {
            size_t at = r.data_at;
            auto target = dns::ReadName(msg, at);
            if (target && !target->empty() && !Knows(*target)) For(*target, source);
          }
          break;
        case dns::kTXT:
          if (instance_name) For(r.name, source).txt = dns::ParseTxt(data);
          break;
        case dns::kSRV:
          if (instance_name) {
            Instance& i = For(r.name, source);
            i.port = data.size() >= 6 ? (data[4] << 8 | data[5]) : 0;
            size_t at = r.data_at + 6;
            if (data.size() >= 6) {
              if (auto target = dns::ReadName(msg, at)) i.target = std::move(*target);
            }
          }
          break;
        default:
          break;
      }
    }
  }

  // SRV and TXT questions for what the first answers left out.
  std::vector<dns::Question> Missing() const {
    std::vector<dns::Question> q;
    for (const auto& i : instances) {
      if (i.port == 0) q.push_back({i.name, dns::kSRV});
      if (!i.txt) q.push_back({i.name, dns::kTXT});
    }
    return q;
  }

  std::vector<Nearby> Found(base::Time seen) const {
    std::vector<Nearby> out;
    for (const auto& i : instances) {
      if (!i.txt) continue;
      auto get = [&](const char* k) {
        auto it = i.txt->find(k);
        return it == i.txt->end() ? std::string() : it->second;
      };
      Nearby n;
      n.id = get("id");
      if (!LowerHex32(n.id)) continue;
      n.name = get("n");
      if (n.name.empty() && !i.name.empty()) n.name = i.name.front();
      n.os = get("os");
      n.cpace = PairsWithCPace(get("m"));
      if (auto it = addresses.find(dns::NameKey(i.target)); !i.target.empty() && it != addresses.end()) {
        n.addresses = it->second;
      }
      if (!i.source.empty() && std::find(n.addresses.begin(), n.addresses.end(), i.source) == n.addresses.end()) {
        n.addresses.push_back(i.source);
      }
      n.port = i.port == 0 ? 52701 : i.port;
      n.seen = seen;
      out.push_back(std::move(n));
    }
    std::stable_sort(out.begin(), out.end(), [](const Nearby& a, const Nearby& b) { return a.name < b.name; });
    return out;
  }
};

}  // namespace

std::vector<std::string> Nearby::Endpoints() const {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(JoinAddress(a, port));
  return out;
}

base::Json Nearby::ToJson() const {
  base::Json j = base::Json::object();
  j["addresses"] = addresses;
  j["id"] = id;
  j["name"] = name;
  if (!os.empty()) j["os"] = os;
  j["port"] = port;
  return j;
}

base::Result<std::vector<Nearby>> Browse(const BrowseOptions& o) {
  asio::io_context io;
  udp::socket sock(io);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec, "mdns socket"));
  const auto group_addr = asio::ip::make_address(o.group, ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec, "mdns group"));
  const udp::endpoint group(group_addr, static_cast<uint16_t>(o.port));
  sock.send_to(asio::buffer(dns::Query({{ServiceName(), dns::kPTR}})), group, 0, ec);
  if (ec) return base::Fail(base::Error::FromSystem(ec, "mdns query"));

  Heard heard;
  const auto start = base::Clock::now();
  const auto end = start + std::chrono::duration_cast<base::Clock::duration>(o.window);
  const auto half = std::chrono::duration_cast<base::Clock::duration>(o.window / 2);
  bool followed = false;
  std::vector<uint8_t> buf(9000);
  while (true) {
    const auto now = base::Clock::now();
    if (now >= end) break;
    const auto left = end - now;
    if (!followed && left < half) {
      followed = true;
      if (auto q = heard.Missing(); !q.empty()) {
        boost::system::error_code ignored;
        sock.send_to(asio::buffer(dns::Query(q)), group, 0, ignored);
      }
    }
    bool got = false;
    size_t n = 0;
    boost::system::error_code rec;
    udp::endpoint from;
    sock.async_receive_from(asio::buffer(buf), from, [&](const boost::system::error_code& e, size_t size) {
      got = true;
      rec = e;
      n = size;
    });
    io.restart();
    io.run_for(std::min(half, left));
    if (!got) {
      sock.cancel(ec);
      io.restart();
      io.run();
      if (rec == asio::error::operation_aborted || !got) continue;
    }
    if (rec) break;  // what was found so far still counts
    heard.Take(std::span<const uint8_t>(buf.data(), n), from.address().to_string());
  }
  sock.close(ec);
  return heard.Found(SystemNow());
}

Discovery::Discovery(std::function<void()> changed, BrowseFn browse, std::function<base::Time()> now)
    : changed_(std::move(changed)),
      browse_(browse ? std::move(browse) : BrowseFn([] { return Browse(); })),
      now_(now ? std::move(now) : std::function<base::Time()>(SystemNow)) {}

std::string Discovery::KeyLocked() const {
  std::vector<std::string> parts;
  for (const auto& [id, n] : found_) parts.push_back(n.id + n.name + n.os + std::to_string(n.addresses.size()));
  std::sort(parts.begin(), parts.end());
  std::string key;
  for (const auto& p : parts) key += p + ";";
  return key;
}

void Discovery::Refresh() {
  auto found = browse_();
  if (!found) return;
  bool differ;
  {
    std::lock_guard lock(mu_);
    const std::string before = KeyLocked();
    for (auto& n : *found) found_[n.id] = std::move(n);
    const base::Time now = now_();
    std::erase_if(found_, [&](const auto& e) { return now - e.second.seen > std::chrono::seconds(20); });
    differ = KeyLocked() != before;
  }
  if (differ && changed_) changed_();
}

std::vector<Nearby> Discovery::List() const {
  std::vector<Nearby> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, n] : found_) out.push_back(n);
  }
  std::stable_sort(out.begin(), out.end(), [](const Nearby& a, const Nearby& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string> Discovery::Endpoints(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = found_.find(id);
  return it == found_.end() ? std::vector<std::string>{} : it->second.Endpoints();
}

}  // namespace quillmere::viewer

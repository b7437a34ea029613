#include "viewer/nearby.h"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "viewer/dns.h"

namespace quillmere::viewer {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

const std::string kId = "0123456789abcdef0123456789abcdef";

// Records of an answer, as a host's responder writes them.
struct Answer {
  base::Bytes b = base::Bytes(12, 0);
  int count = 0;
  Answer() { b[2] = 0x84; }
  void Name(const dns::Name& n) {
    for (const auto& l : n) {
      b.push_back(static_cast<uint8_t>(l.size()));
      b.insert(b.end(), l.begin(), l.end());
    }
    b.push_back(0);
  }
  void Rr(const dns::Name& owner, uint16_t type, const base::Bytes& data) {
    Name(owner);
    const uint8_t fixed[] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 120,
                             static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    b.insert(b.end(), std::begin(fixed), std::end(fixed));
    b.insert(b.end(), data.begin(), data.end());
    ++count;
    b[7] = static_cast<uint8_t>(count);
  }
  static base::Bytes NameBytes(const dns::Name& n) {
    Answer a;
    a.b.clear();
    a.Name(n);
    return a.b;
  }
  static base::Bytes Txt(const std::vector<std::string>& items) {
    base::Bytes out;
    for (const auto& i : items) {
      out.push_back(static_cast<uint8_t>(i.size()));
      out.insert(out.end(), i.begin(), i.end());
    }
    return out;
  }
  static base::Bytes Srv(uint16_t port, const dns::Name& target) {
    base::Bytes out = {0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    const auto t = NameBytes(target);
    out.insert(out.end(), t.begin(), t.end());
    return out;
  }
};

const dns::Name kService = {"_pemberlock", "_tcp", "local"};
const dns::Name kInstance = {"Studio", "_pemberlock", "_tcp", "local"};
const dns::Name kTarget = {"studio-pc", "local"};

// A responder on loopback: answers each query it gets with the next scripted reply.
class Responder {
 public:
  explicit Responder(std::vector<std::function<std::vector<base::Bytes>(std::span<const uint8_t>)>> replies)
      : sock_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), replies_(std::move(replies)) {
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(9000);
      for (auto& reply : replies_) {
        udp::endpoint from;
        boost::system::error_code ec;
        const size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) return;
        queries.push_back(base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
        for (const auto& d : reply(std::span<const uint8_t>(buf.data(), n))) sock_.send_to(asio::buffer(d), from, 0, ec);
      }
    });
  }
  ~Responder() {
    boost::system::error_code ec;
    sock_.shutdown(udp::socket::shutdown_both, ec);
    sock_.close(ec);
    thread_.join();
  }
  BrowseOptions Options(base::Duration window = 300ms) const {
    return {window, "127.0.0.1", sock_.local_endpoint().port()};
  }
  std::vector<base::Bytes> queries;

 private:
  asio::io_context io_;
  udp::socket sock_;
  std::vector<std::function<std::vector<base::Bytes>(std::span<const uint8_t>)>> replies_;
  std::thread thread_;
};

TEST(Nearby, AWholeAnswerInOneDatagram) {
  Responder r({[](std::span<const uint8_t>) {
    Answer a;
    a.Rr(kService, dns::kPTR, Answer::NameBytes(kInstance));
    a.Rr(kInstance, dns::kSRV, Answer::Srv(52702, kTarget));
    a.Rr(kInstance, dns::kTXT, Answer::Txt({"id=" + kId, "v=1", "n=Studio PC", "os=windows", "m=1, 2"}));
    a.Rr(kTarget, dns::kA, {192, 168, 1, 5});
    a.Rr({"STUDIO-PC", "local"}, dns::kA, {127, 0, 0, 1});
    return std::vector<base::Bytes>{a.b};
  }});
  auto found = Browse(r.Options());
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  const Nearby& n = found->front();
  EXPECT_EQ(n.id, kId);
  EXPECT_EQ(n.name, "Studio PC");
  EXPECT_EQ(n.os, "windows");
  EXPECT_TRUE(n.cpace);
  EXPECT_EQ(n.port, 52702);
  // The A records, then the source once.
  EXPECT_EQ(n.addresses, (std::vector<std::string>{"192.168.1.5", "127.0.0.1"}));
  EXPECT_EQ(r.queries.front(), dns::Query({{kService, dns::kPTR}}));
}

TEST(Nearby, FollowUpAsksWhatThePtrLeftOut) {
  Responder r({[](std::span<const uint8_t>) {
                 Answer a;
                 a.Rr(kService, dns::kPTR, Answer::NameBytes(kInstance));
                 return std::vector<base::Bytes>{a.b};
               },
               [](std::span<const uint8_t>) {
                 Answer a;
                 a.Rr(kInstance, dns::kTXT, Answer::Txt({"id=" + kId, "m=12"}));
                 return std::vector<base::Bytes>{a.b};
               }});
  // Two round trips within one browse: a window a loaded machine (or wine) can't miss.
  auto found = Browse(r.Options(2s));
  ASSERT_TRUE(found);
  ASSERT_EQ(r.queries.size(), 2u);
  EXPECT_EQ(r.queries[1], dns::Query({{kInstance, dns::kSRV}, {kInstance, dns::kTXT}}));
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().name, "Studio");  // the instance's first label
  EXPECT_EQ(found->front().port, 52701);     // no SRV
  EXPECT_FALSE(found->front().cpace);
  EXPECT_EQ(found->front().addresses, std::vector<std::string>{"127.0.0.1"});
}

TEST(Nearby, InstancesWithoutAGoodIdAreDropped) {
  for (const std::string& id : {std::string(""), kId.substr(1), std::string(32, 'A')}) {
    Responder r({[&](std::span<const uint8_t>) {
      Answer a;
      a.Rr(kInstance, dns::kTXT, Answer::Txt({"id=" + id}));  // a TXT alone still names the host
      a.Rr({"Other", "_pemberlock", "_tcp", "local"}, dns::kTXT, Answer::Txt({"id=" + kId}));
      return std::vector<base::Bytes>{a.b};
    }});
    auto found = Browse(r.Options());
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u) << id;
    EXPECT_EQ(found->front().name, "Other");
  }
}

TEST(Nearby, Endpoints) {
  Nearby n;
  n.addresses = {"192.168.1.5", "fe80::1"};
  n.port = 52701;
  EXPECT_EQ(n.Endpoints(), (std::vector<std::string>{"192.168.1.5:52701", "[fe80::1]:52701"}));
  EXPECT_EQ(base::WriteJson(n.ToJson()),
            R"({"addresses":["192.168.1.5","fe80::1"],"id":"","name":"","port":52701})");
}

TEST(Nearby, DiscoveryCacheAndItsChanges) {
  base::Time now(std::chrono::seconds(1'700'000'000));
  std::vector<Nearby> next;
  bool fail = false;
  int changes = 0;
  Discovery d([&] { ++changes; },
              [&]() -> base::Result<std::vector<Nearby>> {
                if (fail) return base::Fail("no socket");
                for (auto& n : next) n.seen = now;
                return next;
              },
              [&] { return now; });
  Nearby a;
  a.id = kId;
  a.name = "B host";
  a.addresses = {"10.0.0.1"};
  a.port = 52701;
  Nearby b = a;
  b.id = std::string(32, 'b');
  b.name = "A host";
  next = {a, b};
  d.Refresh();
  EXPECT_EQ(changes, 1);
  ASSERT_EQ(d.List().size(), 2u);
  EXPECT_EQ(d.List()[0].name, "A host");
  EXPECT_EQ(d.Endpoints(kId), std::vector<std::string>{"10.0.0.1:52701"});
  EXPECT_TRUE(d.Endpoints("nobody").empty());

  // A new port or address that keeps the count is no change.
  next[0].port = 52702;
  next[0].addresses = {"10.0.0.9"};
  d.Refresh();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(d.Endpoints(kId), std::vector<std::string>{"10.0.0.9:52702"});

  // A failed browse expires nothing.
  fail = true;
  now += 30s;
  d.Refresh();
  EXPECT_EQ(d.List().size(), 2u);
  fail = false;
  next = {b};
  d.Refresh();
  EXPECT_EQ(changes, 2);
  ASSERT_EQ(d.List().size(), 1u);
  EXPECT_EQ(d.List()[0].id, b.id);
}

}  // namespace
}  // namespace quillmere::viewer

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/eventually_testing.h"
#include "core/protocol/kinds.h"
#include "core/protocol/kinds.h"
#include "host/fake_phone.h"
#include "host/host.h"
#include "host/workbridge/pipe_testing.h"

namespace quillmere::host {
namespace {

using namespace std::chrono_literals;
using workbridge::Frame;
using workbridge::WorkPipe;

// The worker's feature: notes each record with its peer, takes the kinds
// given (the peer's introduction it reads, and leaves to the host, as the
// real features do) and says words that a test may change.
class WorkerFeature : public Feature {
 public:
  explicit WorkerFeature(std::vector<std::string> words) : words_(std::move(words)) {}
  static Declared Declaration() {
    return {.takes = {Kinds(0x58), Kinds(0x90)},
            .reads = {Kinds(0x40), Kinds(0x56), Kinds(0x70, 0x7F)},
            .sends = {Kinds(0x06, 0x08), Kinds(0x20, 0x2F), Kinds(0xB0)}};
  }
  Declared declared() const override { return Declaration(); }
  void Joined(FeatureHost& host) override { host_ = &host; }
  // The worker as its features see it.
  FeatureHost& host() const { return *host_; }
  std::vector<std::string> Caps() const override {
    std::lock_guard lock(mu_);
    return words_;
  }
  bool Received(const std::shared_ptr<Peer>& peer, uint8_t kind, std::span<const uint8_t> payload) override {
    std::lock_guard lock(mu_);
    seen_.push_back({kind, std::string(base::AsText(payload)), peer->DeviceId()});
    last_ = peer;
    return kind != protocol::kClientInfo;
  }
  void Linked(const std::shared_ptr<Peer>& peer) override {
    std::lock_guard lock(mu_);
    ++linked_;
    last_ = peer;
  }
  void Unlinked(const std::shared_ptr<Peer>&) override {
    std::lock_guard lock(mu_);
    ++unlinked_;
  }

  struct Seen {
    uint8_t kind;
    std::string payload, device;
  };
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool Saw(uint8_t kind) const {
    auto s = seen();
    return std::any_of(s.begin(), s.end(), [&](const Seen& x) { return x.kind == kind; });
  }
  std::shared_ptr<Peer> last() const {
    std::lock_guard lock(mu_);
    return last_.lock();
  }
  int linked() const {
    std::lock_guard lock(mu_);
    return linked_;
  }
  int unlinked() const {
    std::lock_guard lock(mu_);
    return unlinked_;
  }
  void Say(std::vector<std::string> words) {
    std::lock_guard lock(mu_);
    words_ = std::move(words);
  }

 private:
  mutable std::mutex mu_;
  FeatureHost* host_ = nullptr;
  std::vector<std::string> words_;
  std::vector<Seen> seen_;
  std::weak_ptr<Peer> last_;  // weak: the test's feature must not keep an ended link
  int linked_ = 0, unlinked_ = 0;
};

// The device id of the phone made from the seed, as hex.
std::string Hex(uint8_t seed) {
  wire::DeviceId id{};
  id.fill(seed);
  return base::HexEncode(id);
}

// A stream the test can close whenever it likes, also after the pipe over it has gone.
class KeptStream final : public wire::Stream {
 public:
  explicit KeptStream(std::shared_ptr<wire::Stream> s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override { return s_->Read(out); }
  base::Status Write(std::initializer_list<std::span<const uint8_t>> parts) override { return s_->Write(parts); }
  base::Status Close() override { return s_->Close(); }

 private:
  std::shared_ptr<wire::Stream> s_;
};

// A phone linked by hand, so that the test reads its HELLO.
struct HandPhone {
  std::unique_ptr<Phone> phone;
  std::thread serve;
  base::Json hello;
  ~HandPhone() {
    if (phone) (void)phone->framer->Close();
    if (serve.joinable()) serve.join();
  }
};

std::unique_ptr<HandPhone> LinkByHand(Host& host, store::Store& store, uint8_t seed) {
  wire::DeviceId id{};
  id.fill(seed);
  auto device = store.AddDevice(id, "");
  if (!device) return nullptr;
  auto [ours, theirs] = wire::FakeFramer::Pair();
  auto p = std::make_unique<HandPhone>();
  p->phone = std::make_unique<Phone>(std::move(ours));
  p->serve = std::thread([&host, f = std::move(theirs)]() mutable { host.Serve(std::move(f), "phone", false); });
  auto client = wire::ClientHandshake::KnownDevice(id, *base::HexDecode(device->key));
  if (!client || !p->phone->Link(*client)) return nullptr;
  auto hello = p->phone->Next();
  if (!hello || hello->kind != protocol::kHello) return nullptr;
  p->hello = *base::ParseJson(base::AsText(hello->payload()));
  return p;
}

class BridgeTest : public LinkTest {
 protected:
  // The per-session host, carrying the kinds of the worker's feature.
  void StartLending() {
    Start();
    host_->LendKinds(std::vector{WorkerFeature::Declaration()});
  }

  void TearDown() override {
    if (session_end_) (void)session_end_->Close();
    if (worker_) worker_->Close();
    if (serving_.valid()) serving_.wait();
    if (working_.valid()) working_.wait();
    worker_.reset();
    worker_store_.reset();
    LinkTest::TearDown();
  }

  // The worker: a host of its own with its own store, on a fake screen.
  void StartWorker(std::vector<std::string> words) {
    auto s = store::Store::Open(dir_ / "worker");
    ASSERT_TRUE(s);
    worker_store_ = std::move(*s);
    Config cfg;
    cfg.name = "Studio PC";
    cfg.os_version = "12";
    cfg.worker = true;
    cfg.pastes = [] { return true; };
    cfg.waits.caps_watch = 20ms;
    worker_ = Host::NewOn(*worker_store_, std::make_shared<screen::FakeScreen>(), cfg);
    feature_ = std::make_shared<WorkerFeature>(std::move(words));
    worker_->AddFeature(feature_);
  }

  // Joins the two over a pipe pair; a stream of the session's side is kept to end the pipe.
  void Join() {
    auto [h, w] = workbridge::PipeEnds();
    session_end_ = std::shared_ptr<wire::Stream>(std::move(h.r));
    serving_ = std::async(std::launch::async, [this, r = std::make_unique<KeptStream>(session_end_),
                                               wr = std::move(h.w)]() mutable {
      return host_->ServeWorker(std::move(r), std::move(wr));
    });
    working_ = std::async(std::launch::async, [this, r = std::move(w.r), wr = std::move(w.w)]() mutable {
      return worker_->Work(std::move(r), std::move(wr));
    });
  }

  std::unique_ptr<store::Store> worker_store_;
  std::unique_ptr<Host> worker_;
  std::shared_ptr<WorkerFeature> feature_;
  std::shared_ptr<wire::Stream> session_end_;
  std::future<base::Status> serving_, working_;
};

TEST_F(BridgeTest, APhonesFeatureRecordsReachTheWorkerAndItsRecordsComeBack) {
  auto log = LogCapture::Start();
  screen_->Serve<screen::Locker>();
  StartLending();
  auto before = Phone();
  ASSERT_TRUE(before);
  StartWorker({"files", "buttons"});
  Join();
  ASSERT_TRUE(log->WaitFor("host: the user's worker joined (it adds [\"buttons\" \"release\"", 5s));
  // The phone linked before the worker joined is closed, to learn the new words.
  EXPECT_FALSE(before->NextOf(0xFF, 3s));

  auto phone = LinkByHand(*host_, *store_, 9);
  ASSERT_TRUE(phone);
  auto caps = phone->hello["caps"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(caps.begin(), caps.end(), "buttons"), 1);
  ASSERT_FALSE(caps.empty());
  EXPECT_EQ(caps.back(), "files");
  EXPECT_EQ(std::find(caps.begin(), caps.end(), "direct"), caps.end());

  phone->phone->Send(protocol::kClientInfo, R"({"name":"Pixel"})");
  phone->phone->Send(protocol::kPing, "12345678");
  phone->phone->Send(0x90, "{}");
  ASSERT_TRUE(base::Eventually([&] { return feature_->Saw(0x90); }));
  auto seen = feature_->seen();
  ASSERT_EQ(seen.size(), 2u);  // the ping stays with the per-session host
  EXPECT_EQ(seen[0].kind, protocol::kClientInfo);
  EXPECT_EQ(seen[0].device, Hex(9));
  // The worker's store now knows the phone, by the name it introduced itself with.
  wire::DeviceId id{};
  id.fill(9);
  EXPECT_TRUE(base::Eventually([&] {
    const auto known = worker_store_->Device(id);
    return known && known->name == "Pixel";
  }));

  // What the worker's features send reaches the phone, except kinds it may not send.
  auto peer = feature_->last();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(0x1F, "no"));
  ASSERT_TRUE(peer->Send(0x2C, "files out"));
  for (;;) {
    auto r = phone->phone->Next();
    ASSERT_TRUE(r);
    ASSERT_NE(r->kind, 0x1F);
    if (r->kind == 0x2C) {
      EXPECT_EQ(base::AsText(r->payload()), "files out");
      break;
    }
  }

  // A paste goes to the worker, except while the sign-in screen is in front.
  screen_->SetLock(true, true, true);
  phone->phone->Send(protocol::kPasteText, "typed here");
  phone->phone->Send(protocol::kPing, "12345678");
  ASSERT_TRUE(phone->phone->NextOf(protocol::kPong));  // the paste has been handled
  screen_->SetLock(true, false, false);
  phone->phone->Send(protocol::kPasteText, "pasted there");
  ASSERT_TRUE(base::Eventually([&] {
    auto s = feature_->seen();
    return std::any_of(s.begin(), s.end(), [](const auto& x) { return x.kind == protocol::kPasteText; });
  }));
  for (const auto& s : feature_->seen()) {
    if (s.kind == protocol::kPasteText) {
      EXPECT_EQ(s.payload, "pasted there");
    }
  }

  // The phone's link ends: the worker's link ends with it.
  phone.reset();
  ASSERT_TRUE(base::Eventually([&] { return feature_->unlinked() == 1; }));

  // The worker goes: the host says so and its pipe ends.
  ASSERT_TRUE(session_end_->Close());
  ASSERT_TRUE(log->WaitFor("host: the user's worker is gone", 5s));
  EXPECT_FALSE(serving_.get());
  EXPECT_FALSE(working_.get());
  log->Stop();
}

// The worker's features see the lent links stand as at the per-session host:
// the watcher and the deck links control the computer, and nothing else does.
TEST_F(BridgeTest, TheWorkerHearsWhichLentLinkWatchesAndWhichControls) {
  auto log = LogCapture::Start();
  StartLending();
  StartWorker({});
  Join();
  ASSERT_TRUE(log->WaitFor("host: the user's worker joined", 5s));
  FeatureHost& features = feature_->host();
  // Each phone's lent link, by the record it sends last.
  auto lent = [&](HandPhone& phone, size_t nth) -> std::shared_ptr<Peer> {
    phone.phone->Send(0x90, "{}");
    if (!base::Eventually([&] {
          auto s = feature_->seen();
          return size_t(std::count_if(s.begin(), s.end(), [](const auto& x) { return x.kind == 0x90; })) == nth;
        })) {
      return nullptr;
    }
    return feature_->last();
  };
  auto watcher = LinkByHand(*host_, *store_, 9);
  auto deck = LinkByHand(*host_, *store_, 10);
  auto other = LinkByHand(*host_, *store_, 11);
  ASSERT_TRUE(watcher && deck && other);
  watcher->phone->Send(protocol::kClientInfo, R"({"name":"Pixel"})");
  const auto w = lent(*watcher, 1);
  deck->phone->Send(protocol::kClientInfo, R"({"name":"Deck","role":"deck"})");
  const auto d = lent(*deck, 2);
  const auto o = lent(*other, 3);
  ASSERT_TRUE(w && d && o);
  EXPECT_TRUE(base::Eventually([&] { return features.Watcher() == w && features.Controls(*w); }));
  EXPECT_TRUE(features.Controls(*d));
  EXPECT_FALSE(features.Controls(*o));

  // The watcher stops watching; the deck link's phone goes.
  watcher->phone->Send(protocol::kStopPicture, "");
  EXPECT_TRUE(base::Eventually([&] { return features.Watcher() == nullptr && !features.Controls(*w); }));
  EXPECT_TRUE(features.Controls(*d));
  deck.reset();
  EXPECT_TRUE(base::Eventually([&] { return !features.Controls(*d); }));
  log->Stop();
}

// The worker's agent features bring a window forward; the per-session host,
// which holds the screen, shows its watching phone the display that holds it.
TEST_F(BridgeTest, AWindowTheWorkerFollowsBringsItsDisplayToTheWatcher) {
  auto log = LogCapture::Start();
  screen_->Serve<screen::Displays>();
  screen_->SetDisplays({{.id = 1, .uuid = "uuid-one", .w = 1920, .h = 1080, .pixels_wide = 1920,
                         .pixels_high = 1080, .main = true},
                        {.id = 2, .uuid = "uuid-two", .x = 1920, .w = 1280, .h = 720, .pixels_wide = 1280,
                         .pixels_high = 720}},
                       1);
  StartLending();
  StartWorker({});
  Join();
  ASSERT_TRUE(log->WaitFor("host: the user's worker joined", 5s));
  auto phone = LinkByHand(*host_, *store_, 9);
  ASSERT_TRUE(phone);
  phone->phone->Send(protocol::kClientInfo, R"({"name":"Pixel","displays":true})");
  phone->phone->Send(0x90, "{}");
  ASSERT_TRUE(base::Eventually([&] { return feature_->Saw(0x90); }));
  const auto lent = feature_->last();
  ASSERT_TRUE(lent);
  FeatureHost& features = feature_->host();
  ASSERT_TRUE(base::Eventually([&] { return features.Watcher() == lent; }));

  features.FollowWindow(lent, 2000, 10, 600, 300);
  EXPECT_TRUE(base::Eventually([&] {
    auto shows = screen_->Shows();
    return !shows.empty() && shows.back() == "uuid-two";
  }));
  bool told = false;
  while (!told) {
    auto list = phone->phone->NextOf(protocol::kDisplayList, 2s);
    ASSERT_TRUE(list);
    told = base::ParseJson(base::AsText(list->payload())).value()["showing"] == 2;
  }
  log->Stop();
}

// Every kind the worker's feature declares crosses the bridge, each way, and
// no other: the host keeps its own kinds, and what the worker may not send is
// dropped and told once.
TEST_F(BridgeTest, EveryDeclaredKindCrossesTheBridgeAndNoOther) {
  auto log = LogCapture::Start();
  StartLending();
  StartWorker({});
  Join();
  ASSERT_TRUE(log->WaitFor("host: the user's worker joined", 5s));
  auto phone = LinkByHand(*host_, *store_, 9);
  ASSERT_TRUE(phone);
  const Carried carried = CarriedFor(std::vector{WorkerFeature::Declaration()});
  ASSERT_EQ(carried.to_worker.count(), 20u);
  ASSERT_EQ(carried.from_worker.count(), 20u);

  // From the phone: each carried kind, between kinds the host keeps and one nobody takes.
  std::vector<uint8_t> to_worker;
  for (int kind = 0; kind < 256; ++kind) {
    if (carried.to_worker[size_t(kind)]) to_worker.push_back(uint8_t(kind));
  }
  for (uint8_t kind : to_worker) {
    phone->phone->Send(protocol::kPing, "12345678");
    phone->phone->Send(kind, "{}");
  }
  phone->phone->Send(0x2C, "nobody's");
  phone->phone->Send(0x2C, "nobody's");
  phone->phone->Send(protocol::kDeckLayout, "last");
  ASSERT_TRUE(base::Eventually([&] { return feature_->seen().size() == to_worker.size() + 1; }));
  std::vector<uint8_t> seen;
  for (const auto& s : feature_->seen()) seen.push_back(s.kind);
  to_worker.push_back(protocol::kDeckLayout);
  EXPECT_EQ(seen, to_worker);
  ASSERT_TRUE(log->WaitFor("host: a phone sent 0x2C, which neither this host nor its worker takes", 5s));

  // From the worker: each kind its feature sends, with two it doesn't declare
  // each time (kinds no other test here sends: each is told once a process).
  auto peer = feature_->last();
  ASSERT_TRUE(peer);
  std::vector<uint8_t> from_worker;
  for (int kind = 0; kind < 256; ++kind) {
    if (!carried.from_worker[size_t(kind)]) continue;
    from_worker.push_back(uint8_t(kind));
    ASSERT_TRUE(peer->Send(uint8_t(kind), "out"));
    ASSERT_TRUE(peer->Send(0x1D, "not declared"));
    ASSERT_TRUE(peer->Send(protocol::kAgentContext, "not declared either"));
  }
  ASSERT_TRUE(peer->Send(protocol::kWorkKind, "last"));
  from_worker.push_back(protocol::kWorkKind);
  std::vector<uint8_t> got;
  while (got.size() < from_worker.size()) {
    auto r = phone->phone->Next();
    ASSERT_TRUE(r);
    ASSERT_NE(r->kind, 0x1D);
    ASSERT_NE(r->kind, protocol::kAgentContext);
    if (carried.from_worker[r->kind]) got.push_back(r->kind);
  }
  EXPECT_EQ(got, from_worker);
  const auto lines = log->Lines();
  for (std::string_view told : {"host: the worker sent 0x1D, which no feature of it sends: dropped",
                                "host: the worker sent AGENT_CONTEXT 0x38, which no feature of it sends: dropped",
                                "host: a phone sent 0x2C, which neither this host nor its worker takes"}) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(told) != std::string::npos; }),
              1)
        << told;
  }
  log->Stop();
}

// The per-session host against a worker the test speaks for.
class ServeWorkerTest : public LinkTest {
 protected:
  void TearDown() override {
    if (pipe_) pipe_->Close();
    for (auto& f : serving_) {
      if (f.valid()) f.wait();
    }
    LinkTest::TearDown();
  }
  std::unique_ptr<WorkPipe> Serve() {
    auto [h, w] = workbridge::PipeEnds();
    serving_.push_back(std::async(std::launch::async, [this, r = std::move(h.r), wr = std::move(h.w)]() mutable {
      return host_->ServeWorker(std::move(r), std::move(wr));
    }));
    return std::make_unique<WorkPipe>(std::move(w.r), std::move(w.w), 5s);
  }
  std::unique_ptr<WorkPipe> pipe_;
  std::vector<std::future<base::Status>> serving_;
};

TEST_F(ServeWorkerTest, AWorkerMustSayHelloAndOnlyOneJoins) {
  auto log = LogCapture::Start();
  Start();
  auto rude = Serve();
  ASSERT_TRUE(rude->Write(workbridge::kRecord, 1, "x"));
  auto refused = serving_.back().get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the worker didn't say hello");

  pipe_ = Serve();
  ASSERT_TRUE(pipe_->Write(workbridge::kHello, 0, R"({"caps":["a"],"pastes":false})"));
  auto second = Serve();
  ASSERT_TRUE(log->WaitFor("host: the user's worker joined (it adds [\"a\"])", 5s));
  log->Stop();
  ASSERT_TRUE(second->Write(workbridge::kHello, 0, R"({"caps":[]})"));
  auto twice = serving_.back().get();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "this host has a worker already");
}

TEST_F(ServeWorkerTest, NotesInFlightAreBoundedAndAnsweredUnderTheirNumbers) {
  std::mutex mu;
  std::vector<std::pair<workbridge::MailMsg, std::function<void(bool)>>> held;
  Config cfg;
  cfg.leave_note = [&](workbridge::MailMsg note, std::function<void(bool)> done) {
    std::lock_guard lock(mu);
    held.emplace_back(std::move(note), std::move(done));
  };
  Start(cfg);
  pipe_ = Serve();
  ASSERT_TRUE(pipe_->Write(workbridge::kHello, 0, R"({"caps":[]})"));
  auto count = [&] {
    std::lock_guard lock(mu);
    return held.size();
  };
  ASSERT_TRUE(pipe_->Write(workbridge::kMail, 500, "not JSON"));  // dropped without an answer
  ASSERT_TRUE(pipe_->Write(workbridge::kMail, 1,
                           workbridge::EncodeMail({std::string(121, 'w'), Hex(1), {1, 2}, true, false, false})));
  for (uint32_t n = 2; n <= 65; ++n) {
    ASSERT_TRUE(pipe_->Write(workbridge::kMail, n, workbridge::EncodeMail({"limits", Hex(1), {3}, false, false, false})));
  }
  auto answer = pipe_->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->msg, workbridge::kHeard);
  EXPECT_EQ(answer->link, 65u);
  EXPECT_EQ(answer->payload, base::Bytes{0});
  ASSERT_EQ(count(), 64u);
  std::function<void(bool)> first;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(held[0].first.what, "the worker's note");
    EXPECT_TRUE(held[0].first.quiet);
    EXPECT_EQ(held[1].first.what, "limits");
    first = held[0].second;
  }
  first(true);
  answer = pipe_->Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->link, 1u);
  EXPECT_EQ(answer->payload, base::Bytes{1});
  ASSERT_TRUE(pipe_->Write(workbridge::kMail, 66, workbridge::EncodeMail({"again", Hex(1), {}, false, false, false})));
  ASSERT_TRUE(base::Eventually([&] { return count() == 65u; }));
}

TEST_F(ServeWorkerTest, ANoteAnsweredAfterTheHostIsGoneTouchesNothingOfIt) {
  std::mutex mu;
  std::function<void(bool)> done;
  Config cfg;
  cfg.leave_note = [&](workbridge::MailMsg, std::function<void(bool)> d) {
    std::lock_guard lock(mu);
    done = std::move(d);
  };
  Start(cfg);
  pipe_ = Serve();
  ASSERT_TRUE(pipe_->Write(workbridge::kHello, 0, R"({"caps":[]})"));
  ASSERT_TRUE(pipe_->Write(workbridge::kMail, 1, workbridge::EncodeMail({"limits", Hex(1), {3}, false, false, false})));
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lock(mu);
    return done != nullptr;
  }));
  pipe_->Close();
  for (auto& f : serving_) f.wait();
  host_.reset();
  done(true);  // the mailbox's late answer
}

// The worker against a per-session host the test speaks for.
class WorkTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    StartWorker({"files", "apps"});
    auto [h, w] = workbridge::PipeEnds();
    pipe_ = std::make_unique<WorkPipe>(std::move(h.r), std::move(h.w), 5s);
    working_ = std::async(std::launch::async, [this, r = std::move(w.r), wr = std::move(w.w)]() mutable {
      return worker_->Work(std::move(r), std::move(wr));
    });
  }
  void TearDown() override {
    if (pipe_) pipe_->Close();
    BridgeTest::TearDown();
  }
  // The next frame of the message, skipping others.
  std::optional<Frame> NextOf(uint8_t msg) {
    for (;;) {
      auto f = pipe_->Read();
      if (!f) return std::nullopt;
      if (f->msg == msg) return std::move(*f);
    }
  }
  std::unique_ptr<WorkPipe> pipe_;
};

TEST_F(WorkTest, LentLinksAreServedAsTheHostSaysAndTheWordsAreToldAgainWhenTheyChange) {
  auto hello = NextOf(workbridge::kHello);
  ASSERT_TRUE(hello);
  auto said = workbridge::DecodeHello(hello->payload);
  ASSERT_TRUE(said);
  EXPECT_TRUE(said->pastes);
  EXPECT_EQ(std::find(said->caps.begin(), said->caps.end(), "direct"), said->caps.end());
  ASSERT_GE(said->caps.size(), 2u);
  EXPECT_EQ(said->caps[said->caps.size() - 2], "files");

  ASSERT_TRUE(pipe_->Write(workbridge::kOpen, 1, workbridge::EncodeOpen({Hex(3), "1.2.3.4:5", true})));
  ASSERT_TRUE(pipe_->Write(workbridge::kOpen, 1, workbridge::EncodeOpen({Hex(4), "other", false})));  // ignored
  ASSERT_TRUE(pipe_->Write(workbridge::kOpen, 2, "{"));                                              // ignored
  ASSERT_TRUE(base::Eventually([&] { return feature_->linked() == 1; }));
  auto peer = feature_->last();
  EXPECT_EQ(peer->DeviceId(), Hex(3));
  EXPECT_EQ(worker_->RoleOf(*peer).path, 1);
  struct Case {
    std::string_view word;
    int path;
  };
  for (const Case& c : {Case{"p2p", 2}, Case{"direct", 0}, Case{"moon", 0}, Case{"relay", 1}}) {
    ASSERT_TRUE(pipe_->Write(workbridge::kPath, 1, base::Sprintf(R"({"path":"%s"})", c.word)));
    EXPECT_TRUE(base::Eventually([&] { return worker_->RoleOf(*peer).path == c.path; })) << c.word;
  }
  ASSERT_TRUE(pipe_->Write(workbridge::kRecord, 1, ""));        // empty: dropped
  ASSERT_TRUE(pipe_->Write(workbridge::kRecord, 7, "\x90{}"));  // no such link
  ASSERT_TRUE(pipe_->Write(workbridge::kRecord, 1, "\x90{\"n\":1}"));
  ASSERT_TRUE(base::Eventually([&] { return feature_->Saw(0x90); }));
  ASSERT_EQ(feature_->seen().size(), 1u);
  EXPECT_EQ(feature_->seen()[0].payload, "{\"n\":1}");
  // The phone's name as it introduces itself is kept in the worker's store, for the assistant tools.
  ASSERT_TRUE(pipe_->Write(workbridge::kRecord, 1, "\x40{\"name\":\"manual-phone\"}"));
  EXPECT_TRUE(base::Eventually([&] {
    const auto devices = worker_store_->Devices();
    return std::any_of(devices.begin(), devices.end(),
                       [](const store::Device& d) { return d.id == Hex(3) && d.name == "manual-phone"; });
  }));

  // A feature's record goes back under the link's number.
  ASSERT_TRUE(peer->Send(0x3A, "deck"));
  auto record = NextOf(workbridge::kRecord);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->link, 1u);
  EXPECT_EQ(std::string(base::AsText(record->payload)), "\x3a" "deck");

  // Words that change in order only are said again.
  feature_->Say({"apps", "files"});
  hello = NextOf(workbridge::kHello);
  ASSERT_TRUE(hello);
  said = workbridge::DecodeHello(hello->payload);
  ASSERT_TRUE(said && said->caps.size() >= 2);
  EXPECT_EQ(said->caps[said->caps.size() - 2], "apps");

  // The host ends the loan: the link ends and says so back.
  ASSERT_TRUE(pipe_->Write(workbridge::kClose, 1));
  auto closed = NextOf(workbridge::kClose);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->link, 1u);
  EXPECT_TRUE(base::Eventually([&] { return feature_->unlinked() == 1; }));
  EXPECT_FALSE(peer->Send(0x3A, "late"));

  // The link's standing is what the host told last; a standing that doesn't decode changes nothing.
  ASSERT_TRUE(pipe_->Write(workbridge::kOpen, 3, workbridge::EncodeOpen({Hex(5), "x", false})));
  ASSERT_TRUE(base::Eventually([&] { return feature_->linked() == 2; }));
  const auto lent = feature_->last();
  FeatureHost& features = feature_->host();
  EXPECT_FALSE(features.Controls(*lent));
  struct RoleCase {
    std::string_view role;
    bool watches, controls;
  };
  for (const RoleCase& c : {RoleCase{R"({"watches":true,"controls":true})", true, true},
                            RoleCase{R"({"watches":"yes"})", true, true},
                            RoleCase{R"({"controls":true})", false, true}, RoleCase{"{}", false, false}}) {
    ASSERT_TRUE(pipe_->Write(workbridge::kRole, 3, c.role));
    ASSERT_TRUE(pipe_->Write(workbridge::kRole, 9, R"({"watches":true,"controls":true})"));  // no such link
    EXPECT_TRUE(base::Eventually([&] {
      return (features.Watcher() == lent) == c.watches && features.Controls(*lent) == c.controls;
    })) << c.role;
  }
  ASSERT_TRUE(pipe_->Write(workbridge::kRole, 3, R"({"watches":true,"controls":true})"));
  ASSERT_TRUE(base::Eventually([&] { return features.Controls(*lent); }));
  ASSERT_TRUE(pipe_->Write(workbridge::kClose, 3));
  EXPECT_TRUE(base::Eventually([&] { return features.Watcher() == nullptr && !features.Controls(*lent); }));

  // A device id that isn't one leaves the worker's store as it was.
  const size_t devices = worker_store_->Devices().size();
  ASSERT_TRUE(pipe_->Write(workbridge::kOpen, 2, workbridge::EncodeOpen({"", "x", false})));
  ASSERT_TRUE(base::Eventually([&] { return feature_->linked() == 3; }));
  EXPECT_EQ(feature_->last()->DeviceId(), "");
  EXPECT_EQ(worker_store_->Devices().size(), devices);
}

TEST_F(WorkTest, NotesHearTheirAnswerOrFalseWhenThePipeEnds) {
  ASSERT_TRUE(NextOf(workbridge::kHello));
  std::mutex mu;
  std::map<std::string, bool> heard;
  auto note = [&](std::string what) {
    worker_->ForwardNote({what, Hex(1), {1}, false, true, false}, [&, what](bool there) {
      std::lock_guard lock(mu);
      heard[what] = there;
    });
  };
  auto heard_of = [&](const std::string& what) -> std::optional<bool> {
    std::lock_guard lock(mu);
    auto it = heard.find(what);
    return it == heard.end() ? std::nullopt : std::optional<bool>(it->second);
  };
  note("one");
  auto mail = NextOf(workbridge::kMail);
  ASSERT_TRUE(mail);
  auto msg = workbridge::DecodeMail(mail->payload);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->what, "one");
  EXPECT_TRUE(msg->once);
  const uint8_t yes[] = {1};
  ASSERT_TRUE(pipe_->Write(workbridge::kHeard, mail->link, {yes}));
  ASSERT_TRUE(base::Eventually([&] { return heard_of("one") == true; }));
  ASSERT_TRUE(pipe_->Write(workbridge::kHeard, 999, {yes}));  // nobody waits for it

  for (const char* w : {"a", "b", "c"}) note(w);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(NextOf(workbridge::kMail));
  pipe_->Close();
  EXPECT_FALSE(working_.get());
  for (const char* w : {"a", "b", "c"}) EXPECT_TRUE(base::Eventually([&] { return heard_of(w) == false; })) << w;
  // With no pipe at all a note hears false at once.
  note("late");
  EXPECT_TRUE(base::Eventually([&] { return heard_of("late") == false; }));
}

}  // namespace
}  // namespace quillmere::host

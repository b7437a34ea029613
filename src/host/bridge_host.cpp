// The per-session host's half of the worker bridge: one worker at a time
// joins over the worker pipe; every link is lent to it, its feature records
// copied there, the worker's records passed back to the phone and its notes
// left in the phones' mailboxes. A worker joining or leaving closes every
// link, so that the phones link again and learn the new capabilities.

#include <array>
#include <atomic>

#include <boost/asio/post.hpp>

#include "core/base/log.h"
#include "core/protocol/kinds.h"
#include "host/host.h"

namespace quillmere::host {

namespace {

constexpr int kMostNotesInFlight = 64;

// Each kind the bridge can't carry is told once per process, so that a
// feature whose kinds were never declared shows in the log without flooding it.
using Told = std::array<std::atomic<bool>, 256>;
Told kept_from_worker, dropped_from_worker;
bool FirstTime(Told& told, uint8_t kind) { return !told[kind].exchange(true); }

std::string Quoted(const std::vector<std::string>& words) {
  std::string s = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) s += ' ';
    s += base::Sprintf("%q", words[i]);
  }
  return s + "]";
}

}  // namespace

Carried CarriedFor(std::span<const Declared> features) {
  Carried c;
  auto mark = [](std::bitset<256>& set, const std::vector<Kinds>& runs) {
    for (const Kinds& k : runs) {
      for (int kind = k.first; kind <= k.last; ++kind) set.set(size_t(kind));
    }
  };
  for (const Declared& d : features) {
    mark(c.to_worker, d.takes);
    mark(c.to_worker, d.reads);
    mark(c.from_worker, d.sends);
  }
  return c;
}

void Host::LendKinds(std::span<const Declared> features) { work_.carried = CarriedFor(features); }

base::Status JoinedWorker::Hello(std::span<const uint8_t> payload) {
  auto hello = workbridge::DecodeHello(payload);
  if (!hello) return base::Fail(hello.error());
  auto kept = workbridge::KeptWords(hello->caps);
  std::lock_guard lock(mu);
  caps = std::move(kept);
  pastes = hello->pastes;
  return base::Ok();
}

void Host::Later(std::function<void()> fn) { boost::asio::post(loop_.io(), life_.Guard(std::move(fn))); }

base::Status Host::ServeWorker(std::unique_ptr<wire::Stream> r, std::unique_ptr<wire::Stream> w) {
  auto worker = std::make_shared<JoinedWorker>(
      std::make_unique<workbridge::WorkPipe>(std::move(r), std::move(w), cfg_.waits.worker_stall));
  struct Closer {
    workbridge::WorkPipe& pipe;
    ~Closer() { pipe.Close(); }
  } closer{*worker->pipe};

  auto first = worker->pipe->Read();
  if (!first) return base::Fail(first.error());
  if (first->msg != workbridge::kHello || !worker->Hello(first->payload)) {
    return base::Fail("the worker didn't say hello");
  }
  {
    std::lock_guard lock(work_.mu);
    if (work_.w) return base::Fail("this host has a worker already");
    work_.w = worker;
    ++work_.gen;
  }
  std::vector<std::string> words;
  {
    std::lock_guard lock(worker->mu);
    words = worker->caps;
  }
  base::Logf("host: the user's worker joined (it adds %s)", Quoted(words));
  Relink();

  base::Error ended;
  for (;;) {
    auto f = worker->pipe->Read();
    if (!f) {
      ended = f.error();
      break;
    }
    switch (f->msg) {
      case workbridge::kHello:
        (void)worker->Hello(f->payload);  // a bad one leaves the words as they were
        break;
      case workbridge::kRecord: {
        if (f->payload.empty()) break;
        if (const uint8_t kind = f->payload[0]; !work_.carried.from_worker[kind]) {
          if (FirstTime(dropped_from_worker, kind)) {
            base::Logf("host: the worker sent %s, which no feature of it sends: dropped", protocol::Shown(kind));
          }
          break;
        }
        std::shared_ptr<Link> link;
        {
          std::lock_guard lock(worker->mu);
          if (auto it = worker->links.find(f->link); it != worker->links.end()) link = it->second.lock();
        }
        if (link) (void)link->Send(f->payload[0], std::span<const uint8_t>(f->payload).subspan(1));
        break;
      }
      case workbridge::kMail:
        WorkerMail(worker, f->link, f->payload);
        break;
      case workbridge::kFollow: {
        auto frame = workbridge::DecodeFollow(f->payload);
        std::shared_ptr<Link> link;
        {
          std::lock_guard lock(worker->mu);
          if (auto it = worker->links.find(f->link); it != worker->links.end()) link = it->second.lock();
        }
        if (!frame || !link) break;
        // Off the pipe's reading task: showing another display remakes the stream.
        Later([this, link, frame = *frame] { adapter_.FollowWindow(link, frame.x, frame.y, frame.w, frame.h); });
        break;
      }
      default:
        break;
    }
  }
  {
    std::lock_guard lock(work_.mu);
    if (work_.w == worker) work_.w.reset();
    ++work_.gen;
  }
  base::Log("host: the user's worker is gone");
  Relink();
  return base::Fail(ended);
}

std::vector<std::string> Host::WorkerCaps(Link* link) {
  std::shared_ptr<JoinedWorker> worker;
  {
    std::lock_guard lock(work_.mu);
    if (link != nullptr) link->lent.gen = work_.gen;
    worker = work_.w;
  }
  if (!worker) return {};
  std::lock_guard lock(worker->mu);
  return worker->caps;
}

void Host::Relink() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(work_.mu);
    for (auto& [_, weak] : work_.links) {
      if (auto l = weak.lock()) links.push_back(std::move(l));
    }
  }
  for (auto& l : links) l->Close();
}

void Host::Delegate(const std::shared_ptr<Link>& link) {
  std::shared_ptr<JoinedWorker> worker;
  {
    std::lock_guard lock(work_.mu);
    work_.links[link.get()] = link;
    if (work_.gen != link->lent.gen) {
      // A worker joined or left since the handshake told the phone what this computer does.
      worker = nullptr;
    } else {
      worker = work_.w;
      if (!worker) return;
    }
  }
  if (!worker) {
    link->Close();
    return;
  }
  uint32_t id = 0;
  {
    std::lock_guard lock(worker->mu);
    id = ++worker->next;
    worker->links[id] = link;
  }
  {
    std::lock_guard lock(work_.mu);
    link->lent.to = worker;
    link->lent.id = id;
  }
  const std::string open = workbridge::EncodeOpen({link->DeviceId(), link->remote(), link->path() == Path::kRelay});
  {
    // The open comes before any standing of the link.
    std::lock_guard telling(work_.telling);
    (void)worker->pipe->Write(workbridge::kOpen, id, open);
  }
  RolesToWorker();
}

void Host::RolesToWorker() {
  std::lock_guard telling(work_.telling);
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(work_.mu);
    for (auto& [_, weak] : work_.links) {
      if (auto l = weak.lock(); l && l->lent.to) links.push_back(std::move(l));
    }
  }
  for (const auto& l : links) {
    const workbridge::RoleMsg now{picture_.Watching(l.get()), picture_.Controls(l.get())};
    Lent lent;
    {
      std::lock_guard lock(work_.mu);
      if (!l->lent.to || (l->lent.told && l->lent.role == now)) continue;
      l->lent.told = true;
      l->lent.role = now;
      lent = l->lent;
    }
    (void)lent.to->pipe->Write(workbridge::kRole, lent.id, workbridge::EncodeRole(now));
  }
}

void Host::Undelegate(Link& link) {
  Lent lent;
  {
    std::lock_guard lock(work_.mu);
    work_.links.erase(&link);
    lent = std::exchange(link.lent, Lent{});
  }
  if (!lent.to) return;
  {
    std::lock_guard lock(lent.to->mu);
    lent.to->links.erase(lent.id);
  }
  (void)lent.to->pipe->Write(workbridge::kClose, lent.id);
}

Lent Host::LentOf(Link& link) {
  std::lock_guard lock(work_.mu);
  return link.lent;
}

void Host::Tee(Link& link, uint8_t kind, std::span<const uint8_t> payload) {
  // The record may have made a link the watcher or a deck link, or ended that:
  // the worker hears of it before any record that follows.
  RolesToWorker();
  if (!work_.carried.to_worker[kind]) {
    // The host's own kinds stay here; a kind it doesn't know has nobody on either side.
    const protocol::Kind* known = protocol::Find(kind);
    if ((known == nullptr || known->way == protocol::Way::kToPhone) && LentOf(link).to &&
        FirstTime(kept_from_worker, kind)) {
      base::Logf("host: a phone sent %s, which neither this host nor its worker takes", protocol::Shown(kind));
    }
    return;
  }
  if (kind == protocol::kPasteText && !link.paste_to_worker.load()) return;
  const Lent lent = LentOf(link);
  if (!lent.to) return;
  const uint8_t k[] = {kind};
  (void)lent.to->pipe->Write(workbridge::kRecord, lent.id, {k, payload});
}

bool Host::WorkerPastes(Link& link) {
  const std::shared_ptr<JoinedWorker> worker = LentOf(link).to;
  if (!worker) return false;
  {
    std::lock_guard lock(worker->mu);
    if (!worker->pastes) return false;
  }
  // On the secure desktop the worker's clipboard can't reach the app in front: the host types it.
  if (auto* l = screen::As<screen::Locker>(scr_); l != nullptr && l->Lockable()) return !l->Secure();
  return true;
}

void Host::PathToWorker(Link& link) {
  const Lent lent = LentOf(link);
  if (!lent.to) return;
  (void)lent.to->pipe->Write(workbridge::kPath, lent.id, workbridge::EncodePath(static_cast<int>(link.path())));
}

void Host::WorkerMail(const std::shared_ptr<JoinedWorker>& worker, uint32_t number, std::span<const uint8_t> payload) {
  auto mail = workbridge::DecodeMail(payload);
  if (!mail) return;  // dropped without an answer
  bool counted = false;
  {
    std::lock_guard lock(work_.mu);
    if (cfg_.leave_note && work_.mailing < kMostNotesInFlight) {
      ++work_.mailing;
      counted = true;
    }
  }
  if (!counted) {
    const uint8_t no[] = {0};
    (void)worker->pipe->Write(workbridge::kHeard, number, {no});
    return;
  }
  mail->what = workbridge::NoteLabel(mail->what);
  std::weak_ptr<JoinedWorker> weak = worker;
  // The sender may answer after the host is gone (it outlives the host at the
  // program's stop): an answer then has nobody to tell.
  cfg_.leave_note(std::move(*mail), life_.Guard([this, weak, number](bool there) {
    {
      std::lock_guard lock(work_.mu);
      --work_.mailing;
    }
    if (auto w = weak.lock()) {
      const uint8_t answer[] = {static_cast<uint8_t>(there ? 1 : 0)};
      (void)w->pipe->Write(workbridge::kHeard, number, {answer});
    }
  }));
}

}  // namespace quillmere::host

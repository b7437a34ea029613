// The user's worker's half of the worker bridge: it tells the per-session
// host what its features can do, serves each link lent to it as a plain
// link of its own (no seal, no picture, no input), moves records between
// those links and the pipe, and carries its features' mailbox notes to the
// per-session host, the only one that reaches the relay.

#include "core/base/json.h"
#include "core/base/log.h"
#include "host/host.h"

namespace quillmere::host {

namespace {

// The link's carrier is the WorkLink the reading loop also holds.
class SharedFramer final : public wire::Framer {
 public:
  explicit SharedFramer(std::shared_ptr<WorkLink> f) : f_(std::move(f)) {}
  base::Status Close() override { return f_->Close(); }
  base::Result<base::Bytes> ReadFrame() override { return f_->ReadFrame(); }
  void SetMaxFrame(int64_t n) override { f_->SetMaxFrame(n); }
  base::Status SetReadDeadline(base::Clock::time_point t) override { return f_->SetReadDeadline(t); }
  base::Status WriteFrame(std::span<const uint8_t> body) override { return f_->WriteFrame(body); }

 private:
  const std::shared_ptr<WorkLink> f_;
};

}  // namespace

base::Status WorkLink::Close() {
  {
    std::lock_guard lock(mu_);
    if (gone_) return base::Ok();
    gone_ = true;
    cv_.notify_all();
  }
  (void)pipe_->Write(workbridge::kClose, id_);
  return base::Ok();
}

base::Result<base::Bytes> WorkLink::ReadFrame() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !in_.empty() || in_closed_ || gone_; });
  if (gone_ || in_.empty()) return base::Fail(wire::ErrEndOfStream());
  base::Bytes record = std::move(in_.front());
  in_.pop_front();
  cv_.notify_all();
  return record;
}

base::Status WorkLink::WriteFrame(std::span<const uint8_t> body) {
  {
    std::lock_guard lock(mu_);
    if (gone_) return base::Fail(base::ErrClosed());
  }
  return pipe_->Write(workbridge::kRecord, id_, {body});
}

void WorkLink::Put(base::Bytes record) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return in_.size() < kQueue || gone_ || in_closed_; });
  if (gone_ || in_closed_) return;
  in_.push_back(std::move(record));
  cv_.notify_all();
}

void WorkLink::CloseIn() {
  std::lock_guard lock(mu_);
  in_closed_ = true;
  cv_.notify_all();
}

base::Status Host::Work(std::unique_ptr<wire::Stream> r, std::unique_ptr<wire::Stream> w) {
  auto pipe = std::make_shared<workbridge::WorkPipe>(std::move(r), std::move(w), cfg_.waits.host_stall);
  {
    std::lock_guard lock(work_.mu);
    work_.pipe = pipe;
  }
  auto end_notes = [&] {
    std::map<uint32_t, std::function<void(bool)>> pending;
    {
      std::lock_guard lock(work_.mu);
      work_.pipe.reset();
      pending.swap(work_.mailed);
    }
    for (auto& [_, done] : pending) Later([done = std::move(done)] { done(false); });
  };

  workbridge::HelloMsg said{Caps(), cfg_.pastes && cfg_.pastes()};
  if (base::Status s = pipe->Write(workbridge::kHello, 0, workbridge::EncodeHello(said)); !s) {
    end_notes();
    pipe->Close();
    return s;
  }

  // The words are looked at again now and then; a change, in order too, is said anew.
  base::Lifetime watching;
  std::function<void()> watch;
  watch = [&] {
    workbridge::HelloMsg now{Caps(), cfg_.pastes && cfg_.pastes()};
    if (now.caps != said.caps || now.pastes != said.pastes) {
      said = now;
      (void)pipe->Write(workbridge::kHello, 0, workbridge::EncodeHello(said));
    }
    base::After(loop_.io().get_executor(), cfg_.waits.caps_watch, watching, watch);
  };
  base::After(loop_.io().get_executor(), cfg_.waits.caps_watch, watching, watch);

  struct Lending {
    std::shared_ptr<WorkLink> framer;
    std::weak_ptr<Link> link;
  };
  std::map<uint32_t, Lending> lent;
  base::Error ended;
  for (;;) {
    auto f = pipe->Read();
    if (!f) {
      ended = f.error();
      break;
    }
    auto it = lent.find(f->link);
    switch (f->msg) {
      case workbridge::kOpen: {
        auto open = workbridge::DecodeOpen(f->payload);
        if (!open || it != lent.end()) break;
        auto framer = std::make_shared<WorkLink>(pipe, f->link);
        auto link = NewLink(std::make_unique<SharedFramer>(framer), open->remote, false);
        if (open->relay) link->SetPath(Path::kRelay);
        link->MakePlain(Known(open->device));
        {
          std::lock_guard lock(work_.mu);
          link->lent.id = f->link;
        }
        lent[f->link] = {framer, link};
        ServePlain(link);
        break;
      }
      case workbridge::kRecord:
        if (it != lent.end() && !f->payload.empty()) it->second.framer->Put(std::move(f->payload));
        break;
      case workbridge::kClose:
        if (it != lent.end()) {
          if (auto link = it->second.link.lock()) DropRole(link.get());
          it->second.framer->CloseIn();
          lent.erase(it);
        }
        break;
      case workbridge::kHeard:
        Heard(f->link, !f->payload.empty() && f->payload[0] == 1);
        break;
      case workbridge::kRole:
        if (it != lent.end()) {
          auto role = workbridge::DecodeRole(f->payload);
          auto link = it->second.link.lock();
          if (role && link) TakeRole(link, *role);
        }
        break;
      case workbridge::kPath:
        if (it != lent.end()) {
          auto path = workbridge::DecodePath(f->payload);
          auto link = it->second.link.lock();
          if (path && link) link->SetPath(static_cast<Path>(*path));
        }
        break;
      default:
        break;
    }
  }
  for (auto& [_, l] : lent) l.framer->CloseIn();
  {
    std::lock_guard lock(work_.mu);
    work_.watcher.reset();
    work_.controlling.clear();
  }
  watching.End();
  end_notes();
  pipe->Close();
  return base::Fail(ended);
}

void Host::TakeRole(const std::shared_ptr<Link>& link, const workbridge::RoleMsg& role) {
  std::lock_guard lock(work_.mu);
  std::erase_if(work_.controlling, [&](const std::weak_ptr<Link>& c) {
    const auto held = c.lock();
    return !held || held == link;
  });
  if (role.controls) work_.controlling.push_back(link);
  if (role.watches) {
    work_.watcher = link;
  } else if (work_.watcher.lock() == link) {
    work_.watcher.reset();
  }
}

void Host::DropRole(const Link* link) {
  std::lock_guard lock(work_.mu);
  std::erase_if(work_.controlling, [&](const std::weak_ptr<Link>& c) {
    const auto held = c.lock();
    return !held || held.get() == link;
  });
  if (work_.watcher.lock().get() == link) work_.watcher.reset();
}

void Host::FollowToHost(Link& link, const workbridge::FollowMsg& frame) {
  std::shared_ptr<workbridge::WorkPipe> pipe;
  uint32_t id = 0;
  {
    std::lock_guard lock(work_.mu);
    pipe = work_.pipe;
    id = link.lent.id;
  }
  if (!pipe || id == 0) return;  // not a lent link, or the pipe has ended
  (void)pipe->Write(workbridge::kFollow, id, workbridge::EncodeFollow(frame));
}

void Host::ServePlain(const std::shared_ptr<Link>& link) {
  {
    std::lock_guard lock(serving_mu_);
    ++serving_;
  }
  ToFeatures([&] { features_.Linked(link); });
  ReadPlain(link);
}

void Host::ReadPlain(const std::shared_ptr<Link>& link) {
  link->Read(base::Duration(0), life_.Guard([this, link](base::Result<base::Bytes> frame) {
    if (link->Ended()) return;
    if (!frame) {
      link->End();
      return;
    }
    auto record = link->Open(std::move(*frame));
    if (record && !base::JsonTooDeep(base::AsText(record->payload()))) {
      Received(link, record->kind, record->payload(), &record->plaintext);
    }
    ReadPlain(link);
  }));
}

store::Device Host::Known(const std::string& device_hex) {
  auto id = base::HexDecode(device_hex);
  if (device_hex.size() == 32 && id && id->size() == 16) {
    if (auto found = store_.Device(*id)) return *found;
    if (auto added = store_.AddDevice(*id, "")) return *added;
    base::Logf("worker: the phone %s\u2026 isn't kept in the worker's store", device_hex.substr(0, 8));
  }
  store::Device d;
  d.id = device_hex;
  return d;
}

void Host::ForwardNote(workbridge::MailMsg note, std::function<void(bool)> done) {
  const std::string payload = workbridge::EncodeMail(note);
  std::shared_ptr<workbridge::WorkPipe> pipe;
  uint32_t number = 0;
  {
    std::lock_guard lock(work_.mu);
    pipe = work_.pipe;
    number = ++work_.notes;
    if (pipe && done) work_.mailed[number] = done;
  }
  if (!pipe) {
    if (done) Later([done = std::move(done)] { done(false); });
    return;
  }
  if (pipe->Write(workbridge::kMail, number, payload)) return;
  Heard(number, false);
}

void Host::Heard(uint32_t number, bool there) {
  std::function<void(bool)> done;
  {
    std::lock_guard lock(work_.mu);
    auto it = work_.mailed.find(number);
    if (it == work_.mailed.end()) return;
    done = std::move(it->second);
    work_.mailed.erase(it);
  }
  Later([done = std::move(done), there] { done(there); });
}

}  // namespace quillmere::host

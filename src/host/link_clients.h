#pragma once
// What a feature keeps for each link (its sender to a service), made on the
// link's first record that needs it and handed back when the link ends, so
// the service hears of the end once, outside the lock.

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace quillmere::host {

class Link;

template <class Client>
class LinkClients {
 public:
  // The link's client, made as Made(link, args...) when it has none yet.
  template <class Made, class... Args>
  std::shared_ptr<Client> Of(const std::shared_ptr<Link>& link, Args&&... args) {
    std::lock_guard lock(mu_);
    auto& c = clients_[link.get()];
    if (!c) c = std::make_shared<Made>(link, std::forward<Args>(args)...);
    return c;
  }

  // The link's client, or null when it has none.
  std::shared_ptr<Client> Find(const Link* link) {
    std::lock_guard lock(mu_);
    const auto it = clients_.find(link);
    return it == clients_.end() ? nullptr : it->second;
  }

  // Takes the link's client out; null when it had none.
  std::shared_ptr<Client> Take(const Link* link) {
    std::lock_guard lock(mu_);
    const auto it = clients_.find(link);
    if (it == clients_.end()) return nullptr;
    std::shared_ptr<Client> c = std::move(it->second);
    clients_.erase(it);
    return c;
  }

 private:
  std::mutex mu_;
  std::map<const Link*, std::shared_ptr<Client>> clients_;
};

}  // namespace quillmere::host

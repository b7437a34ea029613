#pragma once
// A feature for the tests of the features' orders: at its declared place it
// notes what reaches it ("name" for a record, "+name" and "-name" for a
// link's start and end), takes the kinds it is told to and says the words given.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/feature.h"

namespace quillmere::host {

class NotingFeature : public Feature {
 public:
  NotingFeature(std::string name, Declared declared, std::vector<std::string>* log, std::vector<uint8_t> takes = {},
                std::vector<std::string> caps = {})
      : name_(std::move(name)), declared_(std::move(declared)), log_(log), takes_(std::move(takes)),
        caps_(std::move(caps)) {}
  Declared declared() const override { return declared_; }
  std::vector<std::string> Caps() const override { return caps_; }
  bool Received(const std::shared_ptr<Peer>&, uint8_t kind, std::span<const uint8_t>) override {
    log_->push_back(name_);
    return std::find(takes_.begin(), takes_.end(), kind) != takes_.end();
  }
  void Linked(const std::shared_ptr<Peer>&) override { log_->push_back("+" + name_); }
  void Unlinked(const std::shared_ptr<Peer>&) override { log_->push_back("-" + name_); }

 private:
  const std::string name_;
  const Declared declared_;
  std::vector<std::string>* const log_;
  const std::vector<uint8_t> takes_;
  const std::vector<std::string> caps_;
};

}  // namespace quillmere::host

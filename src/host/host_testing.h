#pragma once
// What the tests of the host and its features share: a data folder of the running test's own with its pairing
// store open and offering a code, and a host on a fake screen listening on a free loopback port.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "core/base/temp_dir_testing.h"
#include "host/host.h"
#include "host/screen/fake_screen.h"
#include "net/store/store.h"

namespace quillmere::host {

// A new folder named after the prefix, made by OpenData. The store closes and the folder goes
// when this does; as a fixture's base it outlives the fixture's own members, the host among them.
class DataFolder {
 public:
  ~DataFolder() { store_.reset(); }

  // The store is in `store_in` below the folder when given, for tests that keep more beside it.
  ::testing::AssertionResult OpenData(std::string_view prefix, std::string_view store_in = {}) {
    store_.reset();
    temp_.emplace(prefix);
    dir_ = temp_->path();
    auto s = store::Store::Open(store_in.empty() ? dir_ : dir_ / store_in);
    if (!s) return ::testing::AssertionFailure() << s.error().message();
    store_ = std::move(*s);
    store_->Offer();
    return ::testing::AssertionSuccess();
  }

  const std::filesystem::path& dir() const { return dir_; }
  store::Store& store() { return *store_; }

  // A host on a fake screen with the feature joined, listening; nothing when it cannot listen.
  std::unique_ptr<Host> ListeningHost(std::shared_ptr<Feature> feature, Config cfg = {}) {
    auto host = Host::NewOn(*store_, std::make_shared<screen::FakeScreen>(), std::move(cfg));
    host->AddFeature(std::move(feature));
    if (!host->Listen("127.0.0.1:0")) return nullptr;
    return host;
  }

 protected:
  std::optional<base::TempDir> temp_;  // declared first: it goes last
  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
};

}  // namespace quillmere::host

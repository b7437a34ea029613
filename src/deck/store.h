#pragma once
// Every phone's last deck and the edits queued for it that it has not yet
// acknowledged: in memory behind one lock, and one file per phone in the
// decks folder so a restart loses nothing.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "deck/book.h"
#include "deck/ops.h"

namespace quillmere::deck {

struct Edit {
  std::string id;
  int64_t base = 0;
  std::string by = "assistant";
  std::string summary;
  std::vector<Op> ops;
};
Json EditJson(const Edit& edit);
Edit EditFrom(const Json& j);

struct Record {
  std::string device;
  Book book;
  std::optional<Palette> palette;
  bool notify = false;
  base::Time synced_at{};
  std::vector<Edit> pending;
  int64_t seq = 0;
};

struct Info {
  base::Time synced_at{};
  std::string uses;
  size_t pending = 0;
  bool notify = false;
};

struct View {
  Book book;
  Palette palette;
  size_t pending = 0;
};

bool IsDeviceId(std::string_view id);

class Store {
 public:
  // Never fails; the folder is made on the first save.
  static std::unique_ptr<Store> Open(std::filesystem::path folder);

  // Stores the phone's deck and acknowledges the edit its result names.
  base::Result<std::optional<Result>> Received(const std::string& device, const Message& message);
  bool Has(const std::string& device);
  std::optional<Info> InfoOf(const std::string& device);
  // Most recently synced first.
  std::vector<std::string> Devices();
  // The deck as it will be once the queued edits are applied.
  std::optional<View> ViewOf(const std::string& device);
  base::Result<Edit> AddEdit(const std::string& device, const std::string& summary, std::vector<Op> ops);
  std::vector<Edit> Pending(const std::string& device);

 private:
  explicit Store(std::filesystem::path folder) : folder_(std::move(folder)) {}
  base::Status SaveLocked(const Record& record);

  std::filesystem::path folder_;
  std::mutex mu_;
  std::map<std::string, Record> records_;
};

}  // namespace quillmere::deck

#pragma once
// Every phone's last deck and the edits queued for it that it has not yet
// acknowledged: in memory behind one lock, and one file per phone in the
// decks folder so a restart loses nothing.
//
// A phone's layout arrives on the links' loop, where a file's fsync would
// hold up every other link's records: Received only changes the memory and
// marks the phone's file for saving, and the saves run where SaveOn says,
// one at a time, each writing the record as it is then (so the latest state
// wins and one phone's files are written in order). Readers take only the
// memory's lock and never wait for a disk.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/format.h"
#include "features/deck/book.h"
#include "features/deck/ops.h"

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
  // How a record's file is written: atomically, or as a test holds it.
  using Writer = std::function<base::Status(const std::filesystem::path& path, std::string_view data)>;

  // Never fails; the folder is made on the first save.
  static std::unique_ptr<Store> Open(std::filesystem::path folder, Writer write = nullptr);

  // Where the saves run: schedule is called when a record changes that was
  // not waiting to be saved, and is to call Save soon, off the caller's
  // loop. Without it, a change is saved before the call that made it returns.
  void SaveOn(std::function<void()> schedule);
  // Writes every record changed since it was last written; a failure is
  // logged and the record is written again at its next change. Blocks on
  // the disk; the memory's lock is held only to copy a record out.
  void Save();

  // Stores the phone's deck and acknowledges the edit its result names; the
  // file follows (see Save).
  base::Result<std::optional<Result>> Received(const std::string& device, const Message& message);
  bool Has(const std::string& device);
  std::optional<Info> InfoOf(const std::string& device);
  // Most recently synced first.
  std::vector<std::string> Devices();
  // The deck as it will be once the queued edits are applied.
  std::optional<View> ViewOf(const std::string& device);
  // Returns once the edit is on disk (the caller is an assistant's task,
  // never the links' loop); when it can't be written it is taken back.
  base::Result<Edit> AddEdit(const std::string& device, const std::string& summary, std::vector<Op> ops);
  std::vector<Edit> Pending(const std::string& device);

 private:
  Store(std::filesystem::path folder, Writer write) : folder_(std::move(folder)), write_(std::move(write)) {}
  // Under saving_: the record's text written to its file.
  base::Status Write(const std::string& device, const std::string& text);
  // Marks the device's record for the next save (mu_ held); true when it
  // was not marked already, so a save must be scheduled.
  bool MarkLocked(const std::string& device) { return dirty_.insert(device).second; }

  const std::filesystem::path folder_;
  const Writer write_;
  // Taken before mu_ by whoever writes, so the files are written one at a
  // time and each one's versions in the order they were copied out.
  std::mutex saving_;
  std::mutex mu_;
  std::map<std::string, Record> records_;
  std::set<std::string> dirty_;  // changed since last copied out for writing
  std::function<void()> schedule_;
};

}  // namespace quillmere::deck

#pragma once
// The notices the computer keeps for each paired phone (a title, a body and
// optionally a link and a text to copy) until the phone says it saw them:
// one file, notify.json, at most 20 notices a phone, none older than 7 days.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/format.h"
#include "core/base/json.h"

namespace quillmere::notices {

struct Notice {
  std::string id;  // "n" and 12 lower-case hexadecimal digits
  std::string title;
  std::string body;
  int64_t at = 0;  // Unix milliseconds
  std::string from;
  std::string url;   // left out when empty
  std::string copy;  // left out when empty

  base::Json ToJson() const;
  bool operator==(const Notice&) const = default;
};

// A new notice made now, with a fresh random id.
Notice New(const std::string& from, const std::string& title, const std::string& body);

// NOTICE's payload: the notice with its keys sorted.
std::string NoticeRecord(const Notice& n);

class Queue {
 public:
  static constexpr size_t kMaxPerPhone = 20;
  static constexpr int64_t kFreshMs = 7LL * 24 * 3600 * 1000;

  // The queue of <folder>/notify.json; a file that is missing or unreadable starts it empty.
  static std::unique_ptr<Queue> Open(const std::filesystem::path& folder, std::function<base::Time()> now = {});

  // Keeps the phone's fresh notices and the new one, the newest 20; the
  // change stays in memory when the file cannot be written.
  base::Status Add(const std::string& device, const Notice& notice);
  // The phone's fresh notices, oldest first.
  std::vector<Notice> For(const std::string& device);
  // Drops the notices with those ids (stale ones too); nothing is written when none was there.
  base::Status Ack(const std::string& device, const std::vector<std::string>& ids);
  bool Waits(const std::string& device, const std::string& id);

 private:
  Queue(std::filesystem::path folder, std::function<base::Time()> now) : folder_(std::move(folder)), now_(std::move(now)) {}
  bool Fresh(const Notice& n) const;
  base::Status Save();

  const std::filesystem::path folder_;
  const std::function<base::Time()> now_;
  std::mutex mu_;
  std::map<std::string, std::vector<Notice>> by_device_;
};

}  // namespace quillmere::notices

#pragma once
// The continue book: the promises to type a short text into an agent session
// once the usage limit that stopped it lets go, and every rule of an entry's
// life (its due times, its waits, its 12-hour limits and its end). The
// continue service owns the one book of the running host and calls every
// operation here under its own lock; the book has none.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace quillmere::agents::resume {

inline constexpr int64_t kSecond = 1000;
inline constexpr int64_t kTwelveHours = 12 * 3600 * kSecond;
inline constexpr size_t kMaxEntries = 50;
inline constexpr size_t kMaxEditBytes = 64;

inline constexpr std::string_view kScheduled = "scheduled";
inline constexpr std::string_view kTyped = "typed";
inline constexpr std::string_view kCancelled = "cancelled";

struct Entry {
  std::string id, edit, account, tool, tool_name, session, dir, title, text;
  int64_t made = 0, due = 0;
  std::string state, wait, why;
  int64_t done = 0;
  std::string device;
  int64_t first_due = 0, asked = 0, typed = 0;

  // What phones see of the entry; the record that carries it orders the members.
  base::Json Wire() const;
  int64_t Ended() const { return done > 0 ? done : made; }
  bool Scheduled() const { return state == kScheduled; }
  bool operator==(const Entry&) const = default;
};

// "c" and the first 16 hexadecimal digits of SHA-256 of "<edit>|<session>".
std::string EntryID(std::string_view edit, std::string_view session);
// The phone's text made safe to type: breaks as spaces, controls and format
// characters gone, trimmed, "continue" when empty, at most 500 code points.
std::string Text(std::string_view text);
// When an entry is next worth trying, given the limits store's word on its
// account ("held" with its reset time, or anything else).
int64_t Due(std::string_view state, int64_t reset, int64_t now);
// A phone's edit id held to 64 bytes, cut before a code point rather than in
// one, so what is stored and hashed stays valid UTF-8.
std::string EditID(std::string_view id);

// The words of a cancel request and when it was made.
struct Cancels {
  std::vector<std::string> words;
  int64_t asked = 0;
};

class Book {
 public:
  std::vector<Entry> entries;

  // The bytes of continues.json.
  std::string Encode() const;
  // Counts every operation that changed the book; 0 for a book just read.
  int64_t Rev() const { return rev_; }

  void Add(Entry entry);
  bool Finish(std::string_view id, std::string_view state, std::string_view why, int64_t now);
  bool StillHeld(std::string_view id, int64_t reset, int64_t now);
  bool Locked(std::string_view id, int64_t now) { return WaitFor(id, "locked", 30 * kSecond, now); }
  bool Idle(std::string_view id, int64_t now) { return WaitFor(id, "idle", 15 * kSecond, now); }
  bool Draft(std::string_view id, int64_t now) { return WaitFor(id, "draft", 15 * kSecond, now); }
  // The service asked the usage prober for fresh numbers for the entry.
  void Asked(std::string_view id, int64_t now);
  void TypedAt(std::string_view id, int64_t now);
  void Watch(std::string_view id, int64_t now);
  bool Replan(std::string_view id, int64_t due, int64_t now);
  void Prune(int64_t now);
  // Cancels, with why "you", each scheduled entry a word names; "all" names
  // only the entries made by the time of the request, so an entry a phone
  // made after someone asked to cancel everything is kept.
  void Cancel(const Cancels& request, int64_t now);
  bool Took(std::string_view edit) const;
  std::vector<Entry> Scheduled() const;
  std::vector<base::Json> Wire(int64_t now) const;

 private:
  Entry* Find(std::string_view id);
  // Puts changed in place of entry, counting it when any field differs.
  void Change(Entry& entry, const Entry& changed);
  bool WaitFor(std::string_view id, std::string_view wait, int64_t delay, int64_t now);

  int64_t rev_ = 0;
};

// A book from the bytes of continues.json; text that is no such file gives an empty book.
Book ReadBook(std::string_view data);

}  // namespace quillmere::agents::resume

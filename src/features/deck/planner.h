#pragma once
// One assistant tool call's change to a phone's deck, planned against a clone
// of the deck as it will be once the queued edits are applied: the edit
// operations, a one-line summary and the page and key the tool shows after.

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "features/deck/book.h"
#include "features/deck/build.h"
#include "features/deck/ops.h"

namespace quillmere::deck {

struct Plan {
  std::vector<Op> ops;
  std::string summary;  // no final full stop
  std::string page, key;
};

// One JSON key of three states: absent, null, or a value.
struct Optional {
  bool set = false, null = false;
  Json value;
  static Optional Of(const Json& object, std::string_view member);
};

class Work {
 public:
  // layout: "everywhere", "this_computer" or empty (what the phone shows here).
  static base::Result<Work> Begin(const Book& book, const Palette& palette, const std::string& layout, AppsFn apps,
                                  std::string system);

  Layout& CurrentLayout();
  std::string LayoutName() const { return which_ == "own" ? "this_computer" : "everywhere"; }
  const Book& book() const { return book_; }

  // The input objects are the assistant's (PageInput, KeyInput).
  base::Result<Plan> CreatePage(const Json& input);
  base::Result<Plan> UpdatePage(const std::string& page, const Json& input);
  base::Result<Plan> MovePage(const std::string& page, int64_t position);
  base::Result<Plan> DeletePage(const std::string& page);
  base::Result<Plan> AddKey(const std::string& page, std::optional<int64_t> position, const Json& input);
  base::Result<Plan> UpdateKey(const std::string& page, const std::string& key, const Json& input);
  base::Result<Plan> MoveKey(const std::string& page, const std::string& key, const std::string& target, int64_t position);
  base::Result<Plan> DeleteKey(const std::string& page, const std::string& key);

 private:
  Work() = default;
  void Add(Op op);
  Plan Made(const std::string& sentence, std::string page, std::string key) const;
  Op Base(const char* name) const;
  base::Result<Json> Profile(const Json& show_when);

  Book book_;
  Palette palette_;
  std::string which_;
  AppsFn apps_;
  std::string system_;
  std::vector<Op> ops_;
  std::string note_;
};

}  // namespace quillmere::deck

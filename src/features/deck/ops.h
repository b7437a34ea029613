#pragma once
// The operations every change to a phone's deck travels as. The planner tries
// them on a working copy, the store replays queued ones, and the phone applies
// the same list to its own deck.

#include <cstdint>
#include <string>

#include "features/deck/book.h"

namespace quillmere::deck {

// One operation: a free JSON object ("op", "layout", "page", "key", "index", ...).
using Op = Json;

struct Applied {
  bool ok = false;
  std::string reason;  // why it was skipped; the book is then unchanged
};

Applied Apply(Book& book, const Op& op);

// The "addPage" operation for a page; "index" only when it is 0 or more.
Op AddPage(const std::string& layout, const Page& page, int64_t index);

}  // namespace quillmere::deck

#pragma once
// The key and page objects the assistant tools answer with: a key's fields,
// its action in the shape of the assistant's own input, and one plain
// sentence of what it does.

#include <cstdint>

#include "features/deck/book.h"

namespace quillmere::deck {

Json DescribeKey(const Json& key, int64_t position, const Palette* palette);
Json DescribePage(const Page& page, int64_t position, const Palette* palette, bool with_keys);

}  // namespace quillmere::deck

#pragma once
// Pages and keys as an assistant names them: ids win over names, names ignore
// letter case, and a name that fits several is refused with the ids to choose
// from. The refusals are written for the assistant.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "features/deck/book.h"

namespace quillmere::deck {

struct KeyAt {
  Page* page = nullptr;
  size_t i = 0;
};

// The own layout for "own", else the Everywhere one (null when absent).
Layout* LayoutOf(Book& book, std::string_view word);
Page* PageById(Layout& layout, std::string_view id);
std::optional<KeyAt> KeyById(Layout& layout, std::string_view id);

struct FoundPage {
  Page* page;
  size_t index;
};
base::Result<FoundPage> FindPage(Layout& layout, std::string_view ref);
// page may be null (the whole layout); ids are looked up everywhere.
base::Result<KeyAt> FindKey(Layout& layout, Page* page, std::string_view ref, const Palette* palette);

}  // namespace quillmere::deck

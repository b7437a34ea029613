/*
 * Turns the words a caller uses for a page or a key into its place in a layout. An exact id wins;
 * otherwise names are compared without regard to case, and a name that fits more than one is
 * refused with the ids to choose from. Results point into the layout passed in, so use them before
 * its pages or keys are added, removed or moved.
 */
#include "features/deck/find.h"

#include "core/base/format.h"
#include "core/base/unicode.h"
#include "features/deck/names.h"

namespace quillmere::deck {

namespace {
bool SameFold(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

// An id is looked up on every page, even when a page is given, so a key elsewhere with that id
// wins over a key of that name on the given page. Only the name search keeps to the page.
std::vector<KeyAt> FindKeys(Layout& layout, Page* page, std::string_view ref, const Palette* palette) {
  if (ref.empty()) return {};
  if (auto k = KeyById(layout, ref)) return {*k};
  std::vector<KeyAt> out;
  auto scan = [&](Page& p) {
    for (size_t i = 0; i < p.keys.size(); ++i) {
      if (SameFold(KeyName(p.keys[i], palette), ref)) out.push_back({&p, i});
    }
  };
  if (page != nullptr) {
    scan(*page);
  } else {
    for (Page& p : layout.pages) scan(p);
  }
  return out;
}
}  // namespace

// Null only when "own" is asked for and the book has none; any other word gives the everywhere
// layout.
Layout* LayoutOf(Book& book, std::string_view word) {
  if (word == "own") return book.own ? &*book.own : nullptr;
  return &book.everywhere;
}

Page* PageById(Layout& layout, std::string_view id) {
  for (Page& p : layout.pages) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::optional<KeyAt> KeyById(Layout& layout, std::string_view id) {
  for (Page& p : layout.pages) {
    for (size_t i = 0; i < p.keys.size(); ++i) {
      if (KeyId(p.keys[i]) == id) return KeyAt{&p, i};
    }
  }
  return std::nullopt;
}

// Surrounding spaces are ignored. Ids must match exactly, but "MAIN" still finds a page named
// "Main" when no other page shares that name.
base::Result<FoundPage> FindPage(Layout& layout, std::string_view raw) {
  const std::string ref(base::TrimSpace(raw));
  if (ref.empty()) return base::Fail("give the page: its id or its name (list_deck_pages lists them)");
  for (size_t i = 0; i < layout.pages.size(); ++i) {
    if (layout.pages[i].id == ref) return FoundPage{&layout.pages[i], i};
  }
  std::vector<size_t> named;
  for (size_t i = 0; i < layout.pages.size(); ++i) {
    if (SameFold(layout.pages[i].name, ref)) named.push_back(i);
  }
  if (named.size() == 1) return FoundPage{&layout.pages[named[0]], named[0]};
  if (named.size() > 1) {
    std::string ids;
    for (size_t i : named) ids += (ids.empty() ? "" : ", ") + layout.pages[i].id;
    return base::Fail(base::Sprintf("more than one page is called “%s”: name it by its id (%s)", ref, ids));
  }
  std::string pages;
  // At most 40 pages are listed, to bound the message: of 45, the last five go unnamed.
  for (size_t i = 0; i < layout.pages.size() && i < 40; ++i) {
    pages += (i ? ", " : "") + base::Sprintf("%s (%s)", layout.pages[i].name, layout.pages[i].id);
  }
  return base::Fail(base::Sprintf("there's no page “%s” on that layout. Its pages: %s", ref, pages));
}

// A null page searches every page by name. The palette goes to KeyName, which gives the name
// compared.
base::Result<KeyAt> FindKey(Layout& layout, Page* page, std::string_view raw, const Palette* palette) {
  const std::string ref(base::TrimSpace(raw));
  if (ref.empty()) return base::Fail("give the key: its id or its name (get_deck_page lists them)");
  auto found = FindKeys(layout, page, ref, palette);
  if (found.size() == 1) return found[0];
  if (found.size() > 1) {
    std::string list;
    // Each match is given with its page, as in "k2 on Main, k7 on Tools", since the matches may
    // lie on different pages.
    for (const KeyAt& k : found) {
      list += (list.empty() ? "" : ", ") + base::Sprintf("%s on %s", KeyId(k.page->keys[k.i]), k.page->name);
    }
    return base::Fail(base::Sprintf("more than one key is called “%s”: name it by its id (%s)", ref, list));
  }
  if (page != nullptr) {
    return base::Fail(base::Sprintf("there's no key “%s” on %s (get_deck_page lists its keys, their names and ids)", ref,
                                    page->name));
  }
  return base::Fail(base::Sprintf("there's no key with the id or name “%s” (give its page, or its id from get_deck_page)", ref));
}

}  // namespace quillmere::deck

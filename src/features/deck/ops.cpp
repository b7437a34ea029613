/*
 * Applies one JSON operation to a book and reports whether it took effect or why it was skipped.
 * Apply picks the layout, finds the page or key by id with the local helpers, and edits the lists
 * in place; inserts go through InsertAt, which settles missing and too large indexes. In each
 * branch the checks come before the first change, which is how a skipped operation leaves the book
 * as it was. AddPage builds the matching operation from a page.
 */
#include "features/deck/ops.h"

#include "core/base/json_members.h"

#include <algorithm>
#include <cmath>

namespace quillmere::deck {

namespace {

std::string Text(const Op& op, const char* m) { return base::MemberText(op, m); }

// Gives -1 for a missing or non-numeric index, which InsertAt reads as none. Fractions are cut
// toward zero, so 1.9 is 1, and huge values stop at INT64_MAX, which InsertAt then brings down to
// the end of the list.
int64_t Index(const Op& op) {
  auto it = op.is_object() ? op.find("index") : op.end();
  if (!op.is_object() || it == op.end() || !it->is_number()) return -1;
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (std::isnan(d) || d < -9e18) return -1;
    return d > 9e18 ? INT64_MAX : int64_t(d);
  }
  // A plain cast of a value above INT64_MAX would turn negative and be taken for no index.
  if (it->is_number_unsigned()) return it->get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : it->get<int64_t>();
  return it->get<int64_t>();
}

Page* FindPage(Layout& l, const std::string& id) {
  for (Page& p : l.pages) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

struct Place {
  Page* page = nullptr;
  size_t at = 0;
};
// Searches all pages of the layout and returns the first match, so a key id has to be unique in
// the layout, not just on its page. A null page means not found.
Place FindKey(Layout& l, const std::string& id) {
  for (Page& p : l.pages) {
    for (size_t i = 0; i < p.keys.size(); ++i) {
      if (KeyId(p.keys[i]) == id) return {&p, i};
    }
  }
  return {};
}

// Where an item goes: none or past the end gives the fallback (front or end).
template <class T>
void InsertAt(std::vector<T>& list, int64_t index, T item, bool none_first) {
  size_t at;
  if (index < 0) {
    at = none_first ? 0 : list.size();
  } else {
    at = std::min<size_t>(size_t(index), list.size());
  }
  list.insert(list.begin() + at, std::move(item));
}

const Applied kApplied{true, ""};
Applied Skipped(const char* reason) { return {false, reason}; }

}  // namespace

Applied Apply(Book& book, const Op& op) {
  const std::string name = Text(op, "op");
  if (name == "makeOwn") {
    // Repeating makeOwn counts as applied but keeps the existing own layout, so a replay can't
    // overwrite edits made to it since.
    if (!book.own) {
      book.own = Clone(book).everywhere;
      book.uses = "own";
    }
    return kApplied;
  }
  // Any word but “own”, a missing one included, means Everywhere. This check runs before the
  // operation's name is looked at, so an unknown operation on an absent own layout is “not found”,
  // not “unreadable”.
  Layout* layout = Text(op, "layout") == "own" ? (book.own ? &*book.own : nullptr) : &book.everywhere;
  if (layout == nullptr) return Skipped("not found");
  const int64_t index = Index(op);

  if (name == "putKey") {
    auto it = op.find("key");
    // KeyId is empty for a missing id and for one that isn't text, such as 5; such a key could not
    // be found again.
    if (it == op.end() || !it->is_object() || KeyId(*it).empty()) return Skipped("unreadable");
    // Stored as its written text reads back, so the book holds what a receiver of that text would
    // hold. If it can't be read back, the key is kept as given.
    Json key = base::ParseJson(base::WriteJson(*it)).value_or(*it);
    Place found = FindKey(*layout, KeyId(key));
    // A known id is replaced whole where it stands, and the operation's page is ignored: k4 sent
    // with page a stays on page b. An index moves it within its present page.
    if (found.page != nullptr) {
      found.page->keys[found.at] = std::move(key);
      if (index >= 0) {
        Json moved = std::move(found.page->keys[found.at]);
        found.page->keys.erase(found.page->keys.begin() + found.at);
        InsertAt(found.page->keys, index, std::move(moved), false);
      }
      return kApplied;
    }
    Page* page = FindPage(*layout, Text(op, "page"));
    if (page == nullptr) return Skipped("page not found");
    InsertAt(page->keys, index, std::move(key), false);
    return kApplied;
  }
  if (name == "addPage") {
    auto it = op.find("page");
    if (it == op.end() || !it->is_object()) return Skipped("unreadable");
    Page page = PageFrom(*it);
    if (page.id.empty()) return Skipped("unreadable");
    if (FindPage(*layout, page.id) != nullptr) return Skipped("page id taken");
    InsertAt(layout->pages, index, std::move(page), false);
    return kApplied;
  }
  if (name == "moveKey") {
    Place found = FindKey(*layout, Text(op, "key"));
    if (found.page == nullptr) return Skipped("not found");
    Page* target = FindPage(*layout, Text(op, "page"));
    // Both ends are checked before the key is taken out; otherwise a bad target would lose the
    // key.
    if (target == nullptr) return Skipped("page not found");
    Json key = std::move(found.page->keys[found.at]);
    // Erased before the insert, so the index counts the list without this key: k1 moved to 1 in
    // k1,k2,k3 gives k2,k1,k3. Target stays valid, since the list of pages itself isn't touched.
    found.page->keys.erase(found.page->keys.begin() + found.at);
    // Without an index a moved key goes to the front, unlike a new key, which goes to the end.
    InsertAt(target->keys, index, std::move(key), true);
    return kApplied;
  }
  if (name == "setPage") {
    Page* page = FindPage(*layout, Text(op, "page"));
    if (page == nullptr) return Skipped("not found");
    if (auto it = op.find("name"); it != op.end() && it->is_string()) page->name = it->get<std::string>();
    // Absent leaves the profile alone, null clears it, and anything else replaces it.
    if (auto it = op.find("profile"); it != op.end()) {
      if (it->is_null()) {
        page->profile.reset();
      } else {
        page->profile = *it;
      }
    }
    // Absent leaves the field alone, a number sets it (4.0 is stored as 4), and null or any other
    // type clears it.
    auto columns = [&](const char* member, std::optional<int64_t>& field) {
      auto it = op.find(member);
      if (it == op.end()) return;
      if (it->is_number()) {
        field = it->is_number_float() ? int64_t(it->get<double>()) : it->get<int64_t>();
      } else {
        field.reset();
      }
    };
    columns("columns", page->columns);
    columns("columnsWide", page->columns_wide);
    return kApplied;
  }
  if (name == "movePage") {
    auto it = std::find_if(layout->pages.begin(), layout->pages.end(),
                           [&](const Page& p) { return p.id == Text(op, "page"); });
    if (it == layout->pages.end()) return Skipped("not found");
    Page page = std::move(*it);
    layout->pages.erase(it);
    InsertAt(layout->pages, index, std::move(page), true);
    return kApplied;
  }
  if (name == "removeKey") {
    Place found = FindKey(*layout, Text(op, "key"));
    if (found.page == nullptr) return Skipped("not found");
    found.page->keys.erase(found.page->keys.begin() + found.at);
    return kApplied;
  }
  if (name == "removePage") {
    auto it = std::find_if(layout->pages.begin(), layout->pages.end(),
                           [&](const Page& p) { return p.id == Text(op, "page"); });
    if (it == layout->pages.end()) return Skipped("not found");
    // Tested after the search, so an unknown id on a one-page layout is still “not found”.
    if (layout->pages.size() < 2) return Skipped("a layout keeps one page");
    layout->pages.erase(it);
    return kApplied;
  }
  return Skipped("unreadable");
}

Op AddPage(const std::string& layout, const Page& page, int64_t index) {
  Op op = Json::object();
  op["op"] = "addPage";
  op["layout"] = layout;
  op["page"] = base::ParseJson(base::WriteJson(PageJson(page))).value_or(PageJson(page));
  // Leaving the index out makes Apply put the page at the end.
  if (index >= 0) op["index"] = index;
  return op;
}

}  // namespace quillmere::deck

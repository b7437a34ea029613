/*
 * Turns an assistant's requests into operations on a phone's deck, plus a sentence telling what
 * was done. Begin makes a Work with its own copy of the book and settles the layout. Each editing
 * method then finds its page or key in that copy, checks the input, builds one operation and
 * passes it to Add, which applies it to the copy and records it; Made wraps the recorded list into
 * a Plan. Since checks come before Add, a refused request records nothing. Later calls on the same
 * Work see the effects of earlier ones.
 */
#include "features/deck/planner.h"

#include "core/base/format.h"
#include "core/base/json_members.h"
#include "core/base/unicode.h"
#include "features/deck/find.h"
#include "features/deck/names.h"

namespace quillmere::deck {

namespace {

constexpr size_t kMaxKeys = 64;
const char* const kKnownTools[] = {"claude-code", "codex", "gemini", "aider", "opencode", "cursor-agent",
                                   "amp",         "goose", "copilot", "qwen", "crush",    "droid"};

std::string KeyCount(size_t n) { return n == 1 ? "1 key" : base::Sprintf("%d keys", n); }

// Trims first and then counts code points, so outer spaces don't use up the 24 and an accented
// letter counts once. A name of spaces is refused as empty.
base::Result<std::string> PageName(const std::string& raw) {
  const std::string name(base::TrimSpace(raw));
  if (name.empty()) return base::Fail("a page's name can't be empty");
  if (size_t n = CodePoints(name); n > 24) return base::Fail(base::Sprintf("“%s” is %d characters: a page's name fits 24", name, n));
  return name;
}

// A 1-based place as an index: places below 1 count as 1.
std::optional<int64_t> Position(const Json& input) {
  auto it = input.is_object() ? input.find("position") : input.end();
  if (!input.is_object() || it == input.end() || !it->is_number()) return std::nullopt;
  const int64_t p = base::MemberInt(input, "position");
  return p < 1 ? 0 : p - 1;
}

// Not given and null both give an empty value, so a caller for whom they differ has to look at
// o.set first. Numbers from 2 to 8 pass; 1 and 9 are refused.
base::Result<std::optional<int64_t>> Columns(const Optional& o) {
  if (!o.set || o.null) return std::optional<int64_t>();
  if (!o.value.is_number()) return base::Fail("a grid is 2 to 8 columns (not 0)");
  // MemberInt reads a member of an object, so the bare value is wrapped in one.
  const int64_t n = base::MemberInt(Json{{"v", o.value}}, "v");
  if (n < 2 || n > 8) return base::Fail(base::Sprintf("a grid is 2 to 8 columns (not %d)", n));
  return std::optional<int64_t>(n);
}

// The tool alone if there is one, else the app names joined with commas, for the sentence in
// UpdatePage.
std::string ProfileWords(const Json& profile) {
  if (auto tool = base::FindText(profile, "tool")) return *tool;
  std::string words;
  if (profile.contains("apps")) {
    for (const Json& a : profile["apps"]) words += (words.empty() ? "" : ", ") + base::MemberText(a, "name");
  }
  return words;
}

}  // namespace

// Keeps three states apart that a plain lookup would merge: absent (leave it alone), null (clear
// it) and a value. For null, set and null are both true and the value stays at its default.
Optional Optional::Of(const Json& object, std::string_view member) {
  Optional o;
  if (!object.is_object()) return o;
  auto it = object.find(member);
  if (it == object.end()) return o;
  o.set = true;
  o.null = it->is_null();
  if (!o.null) o.value = *it;
  return o;
}

base::Result<Work> Work::Begin(const Book& book, const Palette& palette, const std::string& layout, AppsFn apps,
                               std::string system) {
  Work w;
  // Work edits this copy, so the caller's book keeps its state whatever is planned.
  w.book_ = Clone(book);
  w.palette_ = palette;
  w.apps_ = std::move(apps);
  w.system_ = std::move(system);
  if (layout.empty()) {
    // With no layout asked for, the one the book uses is taken.
    w.which_ = w.book_.uses == "own" ? "own" : "everywhere";
  } else if (layout == "everywhere") {
    w.which_ = "everywhere";
  } else if (layout == "this_computer") {
    w.which_ = "own";
    // makeOwn is recorded first because later operations name “own”, and Apply skips those while
    // the book has no own layout. The note is put before the sentence of each plan made from this
    // Work.
    if (!w.book_.own) {
      w.Add(Json{{"op", "makeOwn"}});
      w.note_ = "This computer now has a Control Deck layout of its own on the phone, copied from Everywhere. ";
    }
  } else {
    return base::Fail(base::Sprintf("layout “%s” isn't one: everywhere or this_computer", layout));
  }
  return w;
}

// Looked up anew on each call rather than stored. An own layout that is missing is created empty,
// so there is always a layout to refer to.
Layout& Work::CurrentLayout() {
  Layout* l = LayoutOf(book_, which_);
  if (l == nullptr) {
    book_.own.emplace();
    l = &*book_.own;
  }
  return *l;
}

void Work::Add(Op op) {
  // Applied before it is recorded, since the move below empties op. MovePage counts on the copy
  // being up to date right after Add.
  Apply(book_, op);
  ops_.push_back(std::move(op));
}

// Copies the recorded operations, so the plan also carries a makeOwn from Begin.
Plan Work::Made(const std::string& sentence, std::string page, std::string key) const {
  return Plan{ops_, note_ + sentence, std::move(page), std::move(key)};
}

// which_ is “own” or “everywhere”, the words Apply reads, not the “this_computer” of the request.
Op Work::Base(const char* name) const { return Json{{"op", name}, {"layout", which_}}; }

// Accepts a tool or a list of apps, not both. An empty list or one that isn't an array counts as
// no apps, so with no tool either the last refusal is given.
base::Result<Json> Work::Profile(const Json& show_when) {
  const std::string tool = base::MemberText(show_when, "tool");
  const Json& apps = show_when.is_object() && show_when.contains("apps") && show_when["apps"].is_array()
                         ? show_when["apps"]
                         : Json::array();
  if (!tool.empty() && !apps.empty()) return base::Fail("show_when is apps or a tool, not both");
  if (!tool.empty()) {
    bool known = false;
    // A tool passes if the phone's palette has it or the fixed list does. The comparison is exact,
    // so letter case matters.
    for (const AgentTool& t : palette_.agents) known = known || t.tool == tool;
    for (const char* t : kKnownTools) known = known || tool == t;
    if (!known) {
      std::string all;
      for (const char* t : kKnownTools) all += (all.empty() ? "" : ", ") + std::string(t);
      return base::Fail(base::Sprintf("“%s” isn't an AI tool Quillmere knows: %s", tool, all));
    }
    return Json{{"tool", tool}};
  }
  if (!apps.empty()) {
    if (apps.size() > 8) return base::Fail("show_when names at most 8 apps");
    Json entries = Json::array();
    for (const Json& name : apps) {
      // An entry that isn't text is looked up as an empty name, and one app that can't be found
      // refuses the whole list.
      auto app = FindApp(name.is_string() ? name.get<std::string>() : "", palette_, apps_);
      if (!app) return tl::unexpected(app.error());
      entries.push_back(AppAction(*app, system_));
    }
    return Json{{"apps", entries}};
  }
  return base::Fail("show_when needs apps or a tool (or null for one of your own pages)");
}

// Builds the complete page first, from the template's keys and then the given ones, and sends it
// as a single addPage, so a bad key can't leave half a page behind.
base::Result<Plan> Work::CreatePage(const Json& input) {
  if (!input.contains("name") || input["name"].is_null()) return base::Fail("a new page needs a name");
  auto name = PageName(base::MemberText(input, "name"));
  if (!name) return tl::unexpected(name.error());
  Page page{NewID(), *name, {}, std::nullopt, std::nullopt, std::nullopt};
  if (input.contains("template") && input["template"].is_string()) {
    const std::string t = input["template"].get<std::string>();
    // The template's name is matched without regard to letter case or outer spaces, while the
    // refusal quotes it as it was given.
    const std::string want = base::ToLower(base::TrimSpace(t));
    const Template* found = nullptr;
    for (const Template& tpl : palette_.templates) {
      if (base::ToLower(tpl.name) == want && tpl.page) {
        found = &tpl;
        break;
      }
    }
    if (found == nullptr) {
      std::string names;
      for (const Template& tpl : palette_.templates) names += (names.empty() ? "" : ", ") + tpl.name;
      return base::Fail(base::Sprintf("“%s” isn't a template the phone has: %s", t, names));
    }
    for (const Json& k : found->page->keys) {
      Json copy = k;
      // Ids must be unique in the layout, because Apply finds a key by the first match. With the
      // template's id kept, using a template twice would make later edits hit the wrong page.
      copy["id"] = NewID();
      page.keys.push_back(std::move(copy));
    }
    page.columns = found->page->columns;
    page.columns_wide = found->page->columns_wide;
  }
  const Json& keys = input.contains("keys") && input["keys"].is_array() ? input["keys"] : Json::array();
  // Counted before any given key is built: a template with 60 keys leaves room for 4 more, and a
  // fifth makes 65 and is refused.
  if (page.keys.size() + keys.size() > kMaxKeys) {
    return base::Fail(base::Sprintf("a page holds at most %d keys (this one would have %d)", kMaxKeys, page.keys.size() + keys.size()));
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    auto key = BuildKey(keys[i], nullptr, palette_, apps_, system_);
    // Numbered from 1 within the given keys, not counting those from the template.
    if (!key) return base::Fail(base::Sprintf("key %d: %s", i + 1, key.error().message()));
    page.keys.push_back(std::move(*key));
  }
  // Null means the same as absent here, as a new page has no profile to clear. UpdatePage treats
  // the two differently.
  if (Optional sw = Optional::Of(input, "show_when"); sw.set && !sw.null) {
    auto profile = Profile(sw.value);
    if (!profile) return tl::unexpected(profile.error());
    // Written with sorted members and read back, so the stored order doesn't depend on how the
    // profile was put together.
    page.profile = base::ParseJson(base::WriteJson(*profile, base::kJsonSorted)).value_or(*profile);
  }
  // Runs after the template, so a given value overrides the template's grid and an explicit null
  // clears it; an absent one keeps it.
  for (auto [member, field] : {std::pair{"columns", &page.columns}, std::pair{"columns_wide", &page.columns_wide}}) {
    Optional o = Optional::Of(input, member);
    if (!o.set) continue;
    auto c = Columns(o);
    if (!c) return tl::unexpected(c.error());
    *field = *c;
  }
  auto index = Position(input);
  // Without a position the -1 leaves the index out, and the page goes to the end.
  Add(AddPage(which_, page, index.value_or(-1)));
  return Made(base::Sprintf("Added the page “%s” with %s", page.name, KeyCount(page.keys.size())), page.id, "");
}

// Gathers the changes in one setPage together with a clause for each, and calls Add once at the
// end. A bad grid after a good name therefore changes nothing.
base::Result<Plan> Work::UpdatePage(const std::string& ref, const Json& input) {
  auto found = FindPage(CurrentLayout(), ref);
  if (!found) return tl::unexpected(found.error());
  // Copied now, because Add renames the page in the working copy and the pointer would then show
  // the new name.
  const std::string id = found->page->id, before = found->page->name;
  Op op = Base("setPage");
  op["page"] = id;
  std::vector<std::string> clauses;
  bool changed = false;
  std::string after = before;
  if (input.contains("name") && !input["name"].is_null()) {
    auto name = PageName(base::MemberText(input, "name"));
    if (!name) return tl::unexpected(name.error());
    op["name"] = *name;
    after = *name;
    changed = true;
    clauses.push_back(base::Sprintf("renamed “%s” to “%s”", before, *name));
  }
  if (Optional sw = Optional::Of(input, "show_when"); sw.set) {
    changed = true;
    if (sw.null) {
      // An explicit null has to be in the operation: Apply leaves the profile alone when the
      // member is absent.
      op["profile"] = nullptr;
      clauses.push_back("it's one of your own pages again");
    } else {
      auto profile = Profile(sw.value);
      if (!profile) return tl::unexpected(profile.error());
      op["profile"] = *profile;
      clauses.push_back("it comes up with " + ProfileWords(*profile));
    }
  }
  bool grid = false;
  // Pairs the request's member with the operation's: columns_wide comes in, columnsWide is what
  // Apply reads.
  for (auto [member, field] : {std::pair{"columns", "columns"}, std::pair{"columns_wide", "columnsWide"}}) {
    Optional o = Optional::Of(input, member);
    if (!o.set) continue;
    auto c = Columns(o);
    if (!c) return tl::unexpected(c.error());
    op[field] = *c ? Json(**c) : Json(nullptr);
    grid = changed = true;
  }
  // One clause covers both grid fields, so changing the two together isn't told twice.
  if (grid) clauses.push_back("its grid changed");
  if (!changed) return base::Fail("nothing to change: give a name, show_when, columns or columns_wide");
  Add(std::move(op));
  std::string joined;
  for (const std::string& c : clauses) joined += (joined.empty() ? "" : "; ") + c;
  return Made("Page “" + after + "”: " + joined, id, "");
}

base::Result<Plan> Work::MovePage(const std::string& ref, int64_t position) {
  auto found = FindPage(CurrentLayout(), ref);
  if (!found) return tl::unexpected(found.error());
  // A place below 1 is refused here, whereas CreatePage takes it as the first.
  if (position <= 0) return base::Fail("position starts at 1");
  const std::string id = found->page->id, name = found->page->name;
  Op op = Base("movePage");
  op["page"] = id;
  op["index"] = position - 1;
  Add(std::move(op));
  // The place is read back after the move rather than taken from the request: position 99 among 3
  // pages ends at place 3, and the sentence says so.
  size_t place = 0;
  const Layout& l = CurrentLayout();
  for (size_t i = 0; i < l.pages.size(); ++i) {
    if (l.pages[i].id == id) {
      place = i + 1;
      break;
    }
  }
  return Made(base::Sprintf("Moved the page “%s” to place %d", name, place), id, "");
}

base::Result<Plan> Work::DeletePage(const std::string& ref) {
  auto found = FindPage(CurrentLayout(), ref);
  if (!found) return tl::unexpected(found.error());
  // Name and key count are needed for the sentence but are gone once the page is removed.
  const std::string name = found->page->name;
  const size_t keys = found->page->keys.size();
  // Apply has the same rule; testing it here gives the assistant a refusal that names the page.
  if (CurrentLayout().pages.size() < 2) {
    return base::Fail(base::Sprintf("“%s” is the layout's only page: a layout keeps at least one", name));
  }
  Op op = Base("removePage");
  op["page"] = found->page->id;
  Add(std::move(op));
  return Made(base::Sprintf("Deleted the page “%s” and its %s", name, KeyCount(keys)), "", "");
}

base::Result<Plan> Work::AddKey(const std::string& ref, std::optional<int64_t> position, const Json& input) {
  auto found = FindPage(CurrentLayout(), ref);
  if (!found) return tl::unexpected(found.error());
  // At 64 keys the page is full. The test comes before the key is built, so a full page is
  // reported ahead of faults in the key.
  if (found->page->keys.size() >= kMaxKeys) {
    return base::Fail(base::Sprintf("“%s” has %d keys already: a page holds at most %d", found->page->name,
                                    found->page->keys.size(), kMaxKeys));
  }
  auto key = BuildKey(input, nullptr, palette_, apps_, system_);
  if (!key) return tl::unexpected(key.error());
  if (position && *position <= 0) return base::Fail("position starts at 1");
  const std::string page_id = found->page->id, page_name = found->page->name, key_id = KeyId(*key);
  // The key may have no label, so the sentence uses the same derived name that a later search
  // would match.
  const std::string name = KeyName(*key, &palette_);
  Op op = Base("putKey");
  op["page"] = page_id;
  op["key"] = *key;
  // Without a position the index is left out and the key goes to the end.
  if (position) op["index"] = *position - 1;
  Add(std::move(op));
  return Made(base::Sprintf("Added the key “%s” to %s", name, page_name), page_id, key_id);
}

namespace {
// An empty page searches the whole layout. The palette is passed on so that keys can also be
// matched by the names it gives to agent commands.
base::Result<KeyAt> FindIn(Layout& layout, const std::string& page, const std::string& key, const Palette& palette) {
  Page* p = nullptr;
  if (!page.empty()) {
    auto found = FindPage(layout, page);
    if (!found) return tl::unexpected(found.error());
    p = found->page;
  }
  return FindKey(layout, p, key, &palette);
}
}  // namespace

base::Result<Plan> Work::UpdateKey(const std::string& page, const std::string& ref, const Json& input) {
  auto at = FindIn(CurrentLayout(), page, ref, palette_);
  if (!at) return tl::unexpected(at.error());
  bool any = false;
  // Null members count as not given here, so a request made up of nulls is refused like an empty
  // one.
  for (const char* m : {"label", "icon", "color", "action", "press", "hold_ms", "repeat_rate", "size"}) {
    any = any || (input.is_object() && input.contains(m) && !input[m].is_null());
  }
  if (!any) return base::Fail("nothing to change: give a label, action, icon, color, press or size");
  // A copy to build from, which gives BuildKey the present key along with the requested changes
  // and stays the same whatever happens to the book.
  const Json base_key = at->page->keys[at->i];
  auto key = BuildKey(input, &base_key, palette_, apps_, system_);
  if (!key) return tl::unexpected(key.error());
  const std::string page_id = at->page->id, page_name = at->page->name;
  Op op = Base("putKey");
  op["page"] = page_id;
  op["key"] = *key;
  // There is no index in the operation, so a key whose id is unchanged is replaced in its present
  // place.
  Add(std::move(op));
  return Made(base::Sprintf("Changed the key “%s” on %s", KeyName(*key, &palette_), page_name), page_id, KeyId(*key));
}

base::Result<Plan> Work::MoveKey(const std::string& page, const std::string& ref, const std::string& target,
                                 int64_t position) {
  auto at = FindIn(CurrentLayout(), page, ref, palette_);
  if (!at) return tl::unexpected(at.error());
  if (position <= 0) return base::Fail("position starts at 1");
  // Without a target the key moves within its own page.
  Page* to = at->page;
  if (!target.empty()) {
    auto found = FindPage(CurrentLayout(), target);
    if (!found) return tl::unexpected(found.error());
    to = found->page;
  }
  // A move within the page doesn't add to it, so reordering still works on a page with 64 keys.
  if (to != at->page && to->keys.size() >= kMaxKeys) {
    return base::Fail(base::Sprintf("“%s” has %d keys already: a page holds at most %d", to->name, to->keys.size(), kMaxKeys));
  }
  // Everything the sentence needs is copied before Add, which takes the key out of the list that
  // at points into.
  const std::string key_id = KeyId(at->page->keys[at->i]), name = KeyName(at->page->keys[at->i], &palette_);
  const std::string from_name = at->page->name, to_name = to->name, to_id = to->id;
  const bool same = to == at->page;
  Op op = Base("moveKey");
  op["key"] = key_id;
  op["page"] = to_id;
  // Apply removes the key before inserting it, so position is its final place: the first of three
  // keys sent to position 3 gets index 2 and ends last.
  op["index"] = position - 1;
  Add(std::move(op));
  const std::string where = same ? "on " + to_name : base::Sprintf("from %s to %s", from_name, to_name);
  return Made(base::Sprintf("Moved the key “%s” %s", name, where), to_id, key_id);
}

base::Result<Plan> Work::DeleteKey(const std::string& page, const std::string& ref) {
  auto at = FindIn(CurrentLayout(), page, ref, palette_);
  if (!at) return tl::unexpected(at.error());
  // Read before Add, since afterwards at->i refers to the next key or to none.
  const std::string key_id = KeyId(at->page->keys[at->i]), name = KeyName(at->page->keys[at->i], &palette_);
  const std::string page_id = at->page->id, page_name = at->page->name;
  Op op = Base("removeKey");
  op["key"] = key_id;
  Add(std::move(op));
  // The plan names the page that is left but no key, as the deleted one can't be shown.
  return Made(base::Sprintf("Deleted the key “%s” from %s", name, page_name), page_id, "");
}

}  // namespace quillmere::deck

/*
 * Turns pages, layouts, books, palettes and results into JSON and back, and makes a received
 * payload into a book. The writers and readers come in pairs and nest: a book holds layouts, a
 * layout holds pages. Reading is lenient, with missing members becoming zero, empty or unset,
 * while empty lists are written as null. A payload goes through ParseMessage, which checks only
 * that it is a JSON object, and then through Accept, which decides whether it can be kept. Nothing
 * is shared between calls.
 */
#include "features/deck/book.h"

#include "core/base/format.h"
#include "core/base/json_members.h"

namespace quillmere::deck {

namespace {

std::vector<std::string> Texts(const Json& list) {
  std::vector<std::string> out;
  // An entry that is not a text becomes an empty one instead of being dropped, so the others keep
  // their positions: ["a", 3, "b"] gives "a", "", "b".
  for (const Json& t : list) out.push_back(t.is_string() ? t.get<std::string>() : "");
  return out;
}
Json TextsJson(const std::vector<std::string>& texts) {
  // An empty list is written as null, not as [], like the other lists here.
  if (texts.empty()) return nullptr;
  return Json(texts);
}

}  // namespace

std::string KeyId(const Json& key) { return base::MemberText(key, "id"); }

Json PageJson(const Page& page) {
  Json j = Json::object();
  j["id"] = page.id;
  j["name"] = page.name;
  j["keys"] = page.keys.empty() ? Json(nullptr) : Json(page.keys);
  // The optional members are left out when unset, so the reader can tell "not given" from a value.
  // The test is for presence, not for the number: a columns of 0 is still written.
  if (page.profile) j["profile"] = *page.profile;
  if (page.columns) j["columns"] = *page.columns;
  if (page.columns_wide) j["columnsWide"] = *page.columns_wide;
  return j;
}

Page PageFrom(const Json& j) {
  Page p;
  p.id = base::MemberText(j, "id");
  p.name = base::MemberText(j, "name");
  // A key that is not an object is replaced by an empty one, which keeps the number and order of
  // the keys; KeyId gives the empty text for it.
  for (const Json& k : base::MemberList(j, "keys")) p.keys.push_back(k.is_object() ? k : Json::object());
  // Copied whole, whatever its JSON type, since nothing here looks inside a profile.
  if (const Json* profile = base::GivenMember(j, "profile")) p.profile = *profile;
  if (base::GivenMember(j, "columns")) p.columns = base::FindInt(j, "columns");
  if (base::GivenMember(j, "columnsWide")) p.columns_wide = base::FindInt(j, "columnsWide");
  return p;
}

Json LayoutJson(const Layout& layout) {
  Json pages = Json::array();
  for (const Page& p : layout.pages) pages.push_back(PageJson(p));
  return Json{{"pages", layout.pages.empty() ? Json(nullptr) : pages}};
}

Layout LayoutFrom(const Json& j) {
  Layout l;
  for (const Json& p : base::MemberList(j, "pages")) l.pages.push_back(PageFrom(p));
  return l;
}

Json BookJson(const Book& book) {
  Json j = Json::object();
  j["rev"] = book.rev;
  j["format"] = book.format;
  j["uses"] = book.uses;
  j["everywhere"] = LayoutJson(book.everywhere);
  // Depends on the layout being there and not on uses, so a book that uses "everywhere" can still
  // carry its own layout through a save.
  if (book.own) j["own"] = LayoutJson(*book.own);
  return j;
}

Book BookFrom(const Json& j) {
  Book b;
  b.rev = base::FindInt(j, "rev").value_or(0);
  b.format = base::FindInt(j, "format").value_or(0);
  b.uses = base::MemberText(j, "uses");
  if (const Json* e = base::GivenMember(j, "everywhere")) b.everywhere = LayoutFrom(*e);
  if (const Json* o = base::GivenMember(j, "own")) b.own = LayoutFrom(*o);
  return b;
}

Json PaletteJson(const Palette& palette) {
  Json templates = Json::array(), agents = Json::array();
  for (const Template& t : palette.templates) {
    // The page member is always present, as null when the template has none, unlike the optional
    // members of a page.
    templates.push_back({{"name", t.name}, {"detail", t.detail}, {"page", t.page ? PageJson(*t.page) : Json(nullptr)}});
  }
  for (const AgentTool& a : palette.agents) {
    Json commands = Json::array();
    for (const AgentCommand& c : a.commands) {
      commands.push_back({{"id", c.id}, {"label", c.label}, {"hint", c.hint}, {"description", c.description}});
    }
    agents.push_back({{"tool", a.tool}, {"name", a.name}, {"commands", a.commands.empty() ? Json(nullptr) : commands}});
  }
  return Json{{"icons", TextsJson(palette.icons)},
              {"colors", TextsJson(palette.colors)},
              {"templates", palette.templates.empty() ? Json(nullptr) : templates},
              {"agents", palette.agents.empty() ? Json(nullptr) : agents}};
}

Palette PaletteFrom(const Json& j) {
  Palette p;
  p.icons = Texts(base::MemberList(j, "icons"));
  p.colors = Texts(base::MemberList(j, "colors"));
  for (const Json& t : base::MemberList(j, "templates")) {
    Template tpl{base::MemberText(t, "name"), base::MemberText(t, "detail"), std::nullopt};
    if (const Json* page = base::GivenMember(t, "page")) tpl.page = PageFrom(*page);
    p.templates.push_back(std::move(tpl));
  }
  for (const Json& a : base::MemberList(j, "agents")) {
    AgentTool tool{base::MemberText(a, "tool"), base::MemberText(a, "name"), {}};
    for (const Json& c : base::MemberList(a, "commands")) {
      // Filled by position in the order id, label, hint, description. All four are texts, so
      // reordering the struct's fields would still compile and silently mix them up.
      tool.commands.push_back({base::MemberText(c, "id"), base::MemberText(c, "label"), base::MemberText(c, "hint"),
                               base::MemberText(c, "description")});
    }
    p.agents.push_back(std::move(tool));
  }
  return p;
}

Json ResultJson(const Result& r) {
  Json skipped = Json::array();
  for (const Skip& s : r.skipped) skipped.push_back({{"op", s.op}, {"reason", s.reason}});
  return Json{{"edit", r.edit}, {"applied", r.applied}, {"skipped", r.skipped.empty() ? Json(nullptr) : skipped},
              {"already", r.already}};
}

Result ResultFrom(const Json& j) {
  // Also by position: the empty braces stand for skipped, which the loop below fills.
  Result r{base::MemberText(j, "edit"), base::FindInt(j, "applied").value_or(0), {}, base::MemberFlag(j, "already")};
  for (const Json& s : base::MemberList(j, "skipped"))
    r.skipped.push_back({base::FindInt(s, "op").value_or(0), base::MemberText(s, "reason")});
  return r;
}

// Missing numbers become 0, so a payload without "v" parses well and is turned down later by
// Accept.
base::Result<Message> ParseMessage(std::string_view payload) {
  auto j = base::ParseJson(payload);
  if (!j) return tl::unexpected(j.error());
  // Valid JSON such as [1] gets this far and is refused here, before its members are looked up.
  if (!j->is_object()) return base::Fail("a DECK_LAYOUT is a JSON object");
  Message m;
  m.v = base::FindInt(*j, "v").value_or(0);
  m.rev = base::FindInt(*j, "rev").value_or(0);
  m.format = base::FindInt(*j, "format").value_or(0);
  m.uses = base::MemberText(*j, "uses");
  m.notify = base::MemberFlag(*j, "notify");
  // Stays unset when the member is missing, which Accept refuses; a layout that is given but has
  // no pages is accepted.
  if (const Json* e = base::GivenMember(*j, "everywhere")) m.everywhere = LayoutFrom(*e);
  if (const Json* o = base::GivenMember(*j, "own")) m.own = LayoutFrom(*o);
  if (const Json* r = base::GivenMember(*j, "result")) m.result = ResultFrom(*r);
  if (const Json* p = base::GivenMember(*j, "palette")) m.palette = PaletteFrom(*p);
  return m;
}

base::Result<Book> Accept(const Message& m) {
  // Only version 1 is read, and a missing version counts as 0. The everywhere layout is required
  // even when the phone uses its own, and this check is what allows the dereference below.
  if (m.v != 1 || !m.everywhere) {
    return base::Fail(base::Sprintf("a DECK_LAYOUT this host can't read (v %d)", m.v));
  }
  Book b;
  b.rev = m.rev;
  b.format = m.format;
  b.everywhere = *m.everywhere;
  // Both conditions must hold. With uses "own" but no own layout the book stays on its default
  // "everywhere"; with an own layout but another uses, that layout is not kept.
  if (m.uses == "own" && m.own) {
    b.uses = "own";
    b.own = *m.own;
  }
  return b;
}

// Should the written text fail to parse, the result is an empty book with rev 0, not an error.
Book Clone(const Book& book) {
  // Through the JSON form, so a clone holds exactly what a file would.
  return BookFrom(base::ParseJson(base::WriteJson(BookJson(book))).value_or(Json::object()));
}

}  // namespace quillmere::deck

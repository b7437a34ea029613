/*
 * Converts decks, palettes and edit results to JSON and back, and decides which received messages
 * may become a book. Reading is lenient: a missing member or one of the wrong type becomes an
 * empty or default value, so a damaged field never fails the whole. Refusals come from just two
 * places, ParseMessage for text that is not a JSON object and Accept for a message without the
 * right version or a layout. Writers put null for an empty list, and the readers take null back as
 * empty.
 */
#include "deck/book.h"

#include "base/format.h"

namespace quillmere::deck {

namespace {

// The pointer reaches into o, so it holds only while o lives and is not changed. A value that is
// not an object has no members, which lets the readers below be called on any list element.
const Json* Member(const Json& o, const char* m) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(m);
  return it == o.end() ? nullptr : &*it;
}
std::string Str(const Json& o, const char* m) {
  const Json* v = Member(o, m);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
// Only a JSON true counts; 1 or "true" reads as false.
bool Bool(const Json& o, const char* m) {
  const Json* v = Member(o, m);
  return v && v->is_boolean() && v->get<bool>();
}
// Integers stay exact; a floating number is cut toward zero.
std::optional<int64_t> Int(const Json& o, const char* m) {
  const Json* v = Member(o, m);
  if (!v || !v->is_number()) return std::nullopt;
  // For example 2.9 becomes 2 and -2.9 becomes -2.
  if (v->is_number_float()) return int64_t(v->get<double>());
  if (v->is_number_unsigned()) return int64_t(v->get<uint64_t>());
  return v->get<int64_t>();
}
const Json& List(const Json& o, const char* m) {
  // A lasting empty array, so a reference can be returned and callers can loop without checking
  // for a missing list.
  static const Json empty = Json::array();
  const Json* v = Member(o, m);
  return v && v->is_array() ? *v : empty;
}
// Present and not null.
const Json* Given(const Json& o, const char* m) {
  const Json* v = Member(o, m);
  return v && !v->is_null() ? v : nullptr;
}
std::vector<std::string> Texts(const Json& list) {
  std::vector<std::string> out;
  // An entry that is not a string becomes an empty one instead of being dropped, so the others
  // keep their positions.
  for (const Json& t : list) out.push_back(t.is_string() ? t.get<std::string>() : "");
  return out;
}
Json TextsJson(const std::vector<std::string>& texts) {
  if (texts.empty()) return nullptr;
  return Json(texts);
}

}  // namespace

std::string KeyId(const Json& key) { return Str(key, "id"); }

Json PageJson(const Page& page) {
  Json j = Json::object();
  j["id"] = page.id;
  j["name"] = page.name;
  j["keys"] = page.keys.empty() ? Json(nullptr) : Json(page.keys);
  // Unset options are left out altogether, unlike the empty key list above, which is written as
  // null.
  if (page.profile) j["profile"] = *page.profile;
  if (page.columns) j["columns"] = *page.columns;
  if (page.columns_wide) j["columnsWide"] = *page.columns_wide;
  return j;
}

Page PageFrom(const Json& j) {
  Page p;
  p.id = Str(j, "id");
  p.name = Str(j, "name");
  // A broken key is kept as an empty object, so the keys after it do not move up a place.
  for (const Json& k : List(j, "keys")) p.keys.push_back(k.is_object() ? k : Json::object());
  if (const Json* profile = Given(j, "profile")) p.profile = *profile;
  // A value that is not a number leaves the option unset, as if it were missing, while 0 is kept
  // as 0.
  if (Given(j, "columns")) p.columns = Int(j, "columns");
  if (Given(j, "columnsWide")) p.columns_wide = Int(j, "columnsWide");
  return p;
}

Json LayoutJson(const Layout& layout) {
  Json pages = Json::array();
  for (const Page& p : layout.pages) pages.push_back(PageJson(p));
  return Json{{"pages", layout.pages.empty() ? Json(nullptr) : pages}};
}

Layout LayoutFrom(const Json& j) {
  Layout l;
  for (const Json& p : List(j, "pages")) l.pages.push_back(PageFrom(p));
  return l;
}

Json BookJson(const Book& book) {
  Json j = Json::object();
  j["rev"] = book.rev;
  j["format"] = book.format;
  j["uses"] = book.uses;
  j["everywhere"] = LayoutJson(book.everywhere);
  // The key's presence is what tells a book with its own, perhaps empty, layout from one without.
  if (book.own) j["own"] = LayoutJson(*book.own);
  return j;
}

Book BookFrom(const Json& j) {
  Book b;
  b.rev = Int(j, "rev").value_or(0);
  b.format = Int(j, "format").value_or(0);
  b.uses = Str(j, "uses");
  // Without this member the book simply has an empty shared layout. ParseMessage keeps that
  // difference, because Accept needs it.
  if (const Json* e = Given(j, "everywhere")) b.everywhere = LayoutFrom(*e);
  if (const Json* o = Given(j, "own")) b.own = LayoutFrom(*o);
  return b;
}

Json PaletteJson(const Palette& palette) {
  Json templates = Json::array(), agents = Json::array();
  for (const Template& t : palette.templates) {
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
  p.icons = Texts(List(j, "icons"));
  p.colors = Texts(List(j, "colors"));
  for (const Json& t : List(j, "templates")) {
    Template tpl{Str(t, "name"), Str(t, "detail"), std::nullopt};
    // PaletteJson writes null for a template without a page, and Given turns it back into an unset
    // one.
    if (const Json* page = Given(t, "page")) tpl.page = PageFrom(*page);
    p.templates.push_back(std::move(tpl));
  }
  for (const Json& a : List(j, "agents")) {
    AgentTool tool{Str(a, "tool"), Str(a, "name"), {}};
    for (const Json& c : List(a, "commands")) {
      tool.commands.push_back({Str(c, "id"), Str(c, "label"), Str(c, "hint"), Str(c, "description")});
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
  Result r{Str(j, "edit"), Int(j, "applied").value_or(0), {}, Bool(j, "already")};
  for (const Json& s : List(j, "skipped")) r.skipped.push_back({Int(s, "op").value_or(0), Str(s, "reason")});
  return r;
}

base::Result<Message> ParseMessage(std::string_view payload) {
  auto j = base::ParseJson(payload);
  if (!j) return tl::unexpected(j.error());
  if (!j->is_object()) return base::Fail("a DECK_LAYOUT is a JSON object");
  Message m;
  // A missing version becomes 0, which Accept refuses, though the message's result and palette can
  // still be read.
  m.v = Int(*j, "v").value_or(0);
  m.rev = Int(*j, "rev").value_or(0);
  m.format = Int(*j, "format").value_or(0);
  m.uses = Str(*j, "uses");
  m.notify = Bool(*j, "notify");
  // Presence alone is recorded: a value of the wrong type, such as 5, still counts as given and
  // yields an empty layout.
  if (const Json* e = Given(*j, "everywhere")) m.everywhere = LayoutFrom(*e);
  if (const Json* o = Given(*j, "own")) m.own = LayoutFrom(*o);
  if (const Json* r = Given(*j, "result")) m.result = ResultFrom(*r);
  if (const Json* p = Given(*j, "palette")) m.palette = PaletteFrom(*p);
  return m;
}

base::Result<Book> Accept(const Message& m) {
  if (m.v != 1 || !m.everywhere) {
    return base::Fail(base::Sprintf("a DECK_LAYOUT this host can't read (v %d)", m.v));
  }
  Book b;
  b.rev = m.rev;
  b.format = m.format;
  b.everywhere = *m.everywhere;
  // Both the choice and the layout must be there. If either is missing, uses keeps its default and
  // any own layout sent is dropped.
  if (m.uses == "own" && m.own) {
    b.uses = "own";
    b.own = *m.own;
  }
  return b;
}

// A member that BookJson does not write is lost in the copy. Text that fails to parse gives an
// empty book, not an error.
Book Clone(const Book& book) {
  // Through the JSON form, so a clone holds exactly what a file would.
  return BookFrom(base::ParseJson(base::WriteJson(BookJson(book))).value_or(Json::object()));
}

}  // namespace quillmere::deck

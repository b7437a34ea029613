/*
 * Answers the assistant's calls that read or change a phone's Control Deck. A call's raw arguments
 * are decoded against a Shape, Open picks the phone and the layout and begins a deck::Work on
 * them, and then either the work is described or a Change turns it into a deck::Plan. Commit puts
 * the plan in the host's deck store first and has it delivered second, and the answer goes out
 * from the delivery's callback. list_deck_options does without Open and reads the palette alone.
 * Nothing is kept here between calls: what one call changes reaches the next through host.Decks().
 */
#include <optional>
#include <set>

#include "core/base/for_people.h"
#include "core/base/format.h"
#include "core/base/json_members.h"
#include "features/deck/describe.h"
#include "features/deck/find.h"
#include "features/deck/names.h"
#include "features/deck/planner.h"
#include "features/mcp/args.h"
#include "features/mcp/phones.h"
#include "features/mcp/tools.h"

namespace quillmere::mcp {

namespace {

using S = Shape;

// Both may be left out: a call with no arguments at all still finds a phone and its layout. At
// namespace scope the list's backing array lives as long as the program, so With can copy from it
// on every call.
const std::initializer_list<S::Field> kTarget = {{"phone", S::Text()}, {"layout", S::Text()}};

// Puts a tool's own fields after phone and layout. The list is only borrowed for the call, so its
// fields are copied into the shape.
Shape With(std::initializer_list<S::Field> more) {
  Shape s = S::Record(kTarget);
  s.fields.insert(s.fields.end(), more.begin(), more.end());
  return s;
}

// The parts of a key that a caller may set, shared by the two tools that write a key and by each
// entry of a new page's keys: a field added here is accepted in all three places. Any leaves the
// action's form open, and it goes on to deck::Work as it was given.
std::vector<S::Field> KeyFields() {
  return {{"label", S::Text()},    {"icon", S::Text()},  {"color", S::Text()},       {"action", S::Any()},
          {"press", S::Text()},    {"hold_ms", S::Integer()}, {"repeat_rate", S::Text()}, {"size", S::Text()}};
}
// KeyFields returns a new vector each time and the loop keeps it alive, so its fields can be moved
// out without harm to a later caller.
Shape WithKey(std::initializer_list<S::Field> more) {
  Shape s = With(more);
  for (auto& f : KeyFields()) s.fields.push_back(std::move(f));
  return s;
}
// The key record starts empty and has its fields assigned, because KeyFields gives a vector and
// not a braced list.
Shape PageInput() {
  Shape key = S::Record({});
  key.fields = KeyFields();
  return With({{"name", S::Text()},
               {"template", S::Text()},
               {"keys", S::List(key)},
               {"show_when", S::Record({{"apps", S::List(S::Text())}, {"tool", S::Text()}})},
               {"columns", S::Integer()},
               {"columns_wide", S::Integer()},
               {"position", S::Integer()}});
}

std::string Str(const base::Json& args, const char* key) { return base::MemberText(args, key); }
// Tells a missing position from a given one, so that AddKey can be passed none. A member held as 3
// gives 3; one held as 3.5, as text or as null gives nothing.
std::optional<int64_t> Num(const base::Json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}
// The arguments without the ones that choose where the change goes.
base::Json Input(base::Json args, std::initializer_list<const char*> drop) {
  // args is this function's own copy, so a caller can still read page or key from its arguments in
  // the same expression, whichever is evaluated first. Erasing a member that isn't there does
  // nothing.
  for (const char* k : drop) args.erase(k);
  return args;
}

// One opened layout of one phone for one call.
struct DeckWork {
  // Borrowed: the host has to outlive the delivery callback that Commit gives this work to.
  ToolHost& host;
  store::Device phone;
  // Counted when Open read the view, so a change made by this same call isn't in it.
  size_t pending = 0;
  // The palette as Open saw it, for the reading tools. Delivered describes with the palette of a
  // newer view.
  deck::Palette palette;
  deck::Work work;
};

// Each failure is already a sentence for the assistant, so callers pass the message on as it is.
// reading matters only for a layout that doesn't exist yet, which a change is allowed to name.
base::Result<DeckWork> Open(ToolHost& host, const base::Json& args, bool reading) {
  auto phone = DeckPhone(host, Str(args, "phone"));
  if (!phone) return base::Fail(phone.error());
  auto view = host.Decks().ViewOf(phone->id);
  if (!view) return base::Fail(NoDeckYet(*phone));
  const std::string layout = Str(args, "layout");
  // A read has nothing to show from a layout that isn't there, while a change goes on and brings
  // it into being. With book.own empty, list_deck_pages for this_computer ends here and
  // create_deck_page for it succeeds.
  if (reading && layout == "this_computer" && !view->book.own) {
    return base::Failf(
        "%s uses the Everywhere layout on this computer: it has no layout of its own here yet (changing one with "
        "layout this_computer makes it)",
        ShownName(*phone));
  }
  // Given as a function, so the desktop is asked when the function is called and not by Open
  // itself. It captures the host and none of Open's locals, so a copy that outlives Open stays
  // usable. The rows come in two layers: no value means there is no desktop, and a value holding
  // an error means the listing failed.
  const deck::AppsFn apps = [&host]() -> base::Result<std::vector<deck::App>> {
    auto rows = host.Apps();
    if (!rows) return base::Fail("this computer's desktop isn't up, so its apps can't be listed");
    if (!*rows) return base::Fail(rows->error());
    std::vector<deck::App> out;
    for (const auto& r : **rows) out.push_back({r.id, r.name, r.running, r.icon});
    return out;
  };
  // A host that doesn't name its system counts as linux, so the work never begins with an empty
  // name.
  const std::string system = host.Facts().system.empty() ? "linux" : host.Facts().system;
  auto work = deck::Work::Begin(view->book, view->palette, layout, apps, system);
  if (!work) return base::Fail(work.error());
  // The values follow the order of DeckWork's fields, which a new field has to keep to.
  return DeckWork{host, std::move(*phone), view->pending, view->palette, std::move(*work)};
}

// What the tool says of a change once its delivery is known.
Result Delivered(DeckWork& w, const deck::Plan* plan, const EditDelivery& delivery) {
  const std::string name = ShownName(w.phone);
  base::Json skipped = base::Json::array();
  for (const auto& s : delivery.skipped) skipped.push_back({{"op", s.op}, {"reason", s.reason}});
  base::Json value = {{"delivery", delivery.state}};
  // The phone's deck as it will be with this edit: what the tool shows after it.
  if (auto view = w.host.Decks().ViewOf(w.phone.id); view && !plan->page.empty()) {
    // The view is read afresh, because the one Open used was taken before AddEdit and lacks this
    // change. What the tools call this_computer goes by own in the book.
    deck::Layout* layout = deck::LayoutOf(view->book, w.work.LayoutName() == "this_computer" ? "own" : "everywhere");
    if (layout != nullptr) {
      for (size_t i = 0; i < layout->pages.size(); ++i) {
        // A plan that names no page, or a page the layout no longer has, leaves the answer without
        // a page, as after delete_deck_page.
        if (layout->pages[i].id != plan->page) continue;
        // Positions are told from 1, so index 0 is page 1. The last argument lists the page's keys
        // in full; when the plan names a key, the page only counts them and that key is described
        // on its own below.
        value["page"] = deck::DescribePage(layout->pages[i], int64_t(i) + 1, &view->palette, plan->key.empty());
        if (!plan->key.empty()) {
          if (auto at = deck::KeyById(*layout, plan->key)) {
            value["key"] = deck::DescribeKey(at->page->keys[at->i], int64_t(at->i) + 1, &view->palette);
          }
        }
        break;
      }
    }
  }
  value["layout"] = w.work.LayoutName();
  value["ok"] = true;
  value["phone"] = name;
  value["skipped"] = skipped;
  value["summary"] = plan->summary;
  std::string text = plan->summary + ". ";
  // Only applied and sent are known by name. Any other state, such as queued, is told as a phone
  // that isn't linked.
  if (delivery.state == "applied") {
    text += name + " shows it now.";
  } else if (delivery.state == "sent") {
    text += "Sent to " + name + ".";
  } else {
    text += name + " isn't linked right now: it gets this the next time it links.";
  }
  // Skipped parts don't make the call an error: ok stays true, and the reason for each one is in
  // skipped.
  if (!delivery.skipped.empty()) {
    text += base::Sprintf(" %s kept its own version of %d part(s), changed there meanwhile.", name,
                          delivery.skipped.size());
  }
  return OK(text, value);
}

using Change = std::function<base::Result<deck::Plan>(deck::Work&, const base::Json& args)>;

// The change kept and sent; answered when the phone has it or the host's wait for it ends.
void Commit(DeckWork work, base::Result<deck::Plan> planned, Answer answer) {
  // A refused plan ends here, before anything reaches the store, so it leaves no edit behind.
  if (!planned) return answer(Fail(planned.error().message()));
  // Kept before it is sent, so a phone that isn't linked can still get the change at its next
  // link.
  auto edit = work.host.Decks().AddEdit(work.phone.id, planned->summary, planned->ops);
  if (!edit) return answer(Fail("couldn't keep the change: " + edit.error().message()));
  // The host and the phone's id are taken out first, since work is moved from before DeliverEdit
  // is called.
  ToolHost& host = work.host;
  const std::string device = work.phone.id;
  // The callback may run after Commit has returned, so the work and the plan live on the heap.
  // Copies of the callback share them instead of copying a whole layout.
  auto kept = std::make_shared<std::pair<DeckWork, deck::Plan>>(std::move(work), std::move(*planned));
  host.DeliverEdit(device, *edit, [kept, answer = std::move(answer)](EditDelivery delivery) {
    answer(Delivered(kept->first, &kept->second, delivery));
  });
}

// Makes the tool for one kind of change: decode, check the position, open, plan, commit. A step
// that fails answers with its message and stops there. The tool keeps host by reference, so the
// host has to outlive the assistant's table.
Tool Changing(ToolHost& host, Shape shape, Change change, bool needs_position = false) {
  return [&host, shape = std::move(shape), change = std::move(change), needs_position](std::string_view raw,
                                                                                        Answer answer) {
    auto args = Decode(raw, shape);
    if (!args) return answer(Fail(args.error().message()));
    // MovePage and MoveKey are given *Num(...), and reading an empty optional is undefined. A tool
    // that does so has to set needs_position, which refuses the call here before the change runs.
    if (needs_position && !Num(*args, "position")) {
      return answer(Fail("give the position to move it to (1 is the first)"));
    }
    auto w = Open(host, *args, /*reading=*/false);
    if (!w) return answer(Fail(w.error().message()));
    auto plan = change(w->work, *args);
    // The plan isn't checked here because Commit answers for a failed one too.
    Commit(std::move(*w), std::move(plan), std::move(answer));
  };
}

// Lists the pages in deck order with their keys counted, not described; get_deck_page gives the
// keys themselves.
Result DeckPages(ToolHost& host, std::string_view raw) {
  auto args = Decode(raw, With({}));
  if (!args) return Fail(args.error().message());
  auto w = Open(host, *args, /*reading=*/true);
  if (!w) return Fail(w.error().message());
  const deck::Layout& layout = w->work.CurrentLayout();
  base::Json pages = base::Json::array();
  std::string names;
  for (size_t i = 0; i < layout.pages.size(); ++i) {
    pages.push_back(deck::DescribePage(layout.pages[i], int64_t(i) + 1, &w->palette, false));
    names += (names.empty() ? "" : ", ") + layout.pages[i].name;
  }
  const bool own = w->work.LayoutName() == "this_computer";
  std::string text = base::Sprintf("%s's %s layout has %s: %s.", ShownName(w->phone),
                                   own ? "this computer's own" : "Everywhere",
                                   base::Counted(int64_t(layout.pages.size()), "page", "pages"), names);
  // The pages above already show these edits, since the view has the queued ones applied. The
  // count tells that the phone may not show them yet.
  if (w->pending > 0) text += base::Sprintf(" (%d change(s) still on their way to the phone.)", w->pending);
  return OK(text, {{"layout", w->work.LayoutName()},
                   {"pages", pages},
                   {"pending", w->pending},
                   {"phone", ShownName(w->phone)}});
}

// Describes one page with all its keys. The name needn't match in case: home finds Home.
Result DeckPage(ToolHost& host, std::string_view raw) {
  auto args = Decode(raw, With({{"page", S::Text()}}));
  if (!args) return Fail(args.error().message());
  auto w = Open(host, *args, /*reading=*/true);
  if (!w) return Fail(w.error().message());
  auto found = deck::FindPage(w->work.CurrentLayout(), Str(*args, "page"));
  if (!found) return Fail(found.error().message());
  // page points into the layout held by w, so w has to stay alive until the answer is built.
  const deck::Page& page = *found->page;
  return OK(base::Sprintf("“%s” has %s.", page.name, base::Counted(int64_t(page.keys.size()), "key", "keys")),
            {{"layout", w->work.LayoutName()},
             {"page", deck::DescribePage(page, int64_t(found->index) + 1, &w->palette, true)},
             {"phone", ShownName(w->phone)}});
}

// The key names of combinations, in the deck's order.
base::Json KeyNames() {
  // 25 names here, 26 letters, 10 digits and 20 function keys make 81. The tests hold that total,
  // so a name added here changes it there.
  base::Json names = base::Json::array({"return", "tab", "space", "delete", "forward_delete", "escape", "left",
                                        "right", "up", "down", "home", "end", "page_up", "page_down", "minus",
                                        "equal", "left_bracket", "right_bracket", "backslash", "semicolon", "quote",
                                        "comma", "period", "slash", "grave"});
  for (char c = 'a'; c <= 'z'; ++c) names.push_back(std::string(1, c));
  for (char c = '0'; c <= '9'; ++c) names.push_back(std::string(1, c));
  for (int f = 1; f <= 20; ++f) names.push_back("f" + std::to_string(f));
  return names;
}

// Gives one section, or all of them when section is left out or is all. The name is matched
// exactly, so ICONS is refused, and it is checked before the phone is looked up.
Result DeckOptions(ToolHost& host, std::string_view raw) {
  auto args = Decode(raw, S::Record({{"phone", S::Text()}, {"section", S::Text()}}));
  if (!args) return Fail(args.error().message());
  const std::string section = Str(*args, "section");
  static const std::set<std::string> kSections = {"",     "all",  "icons",        "colors",        "templates",
                                                  "computer_actions", "keys", "press_styles", "agent_commands"};
  if (!kSections.contains(section)) {
    return Fail(base::Sprintf(
        "section “%s” isn't one: all, icons, colors, templates, computer_actions, keys, press_styles or "
        "agent_commands",
        section));
  }
  auto phone = DeckPhone(host, Str(*args, "phone"));
  if (!phone) return Fail(phone.error().message());
  const auto view = host.Decks().ViewOf(phone->id);
  // Unlike Open, this doesn't fail for a phone whose deck isn't held. The palette is then empty,
  // and the sections that don't come from the phone, such as keys and computer_actions, are still
  // answered.
  const deck::Palette palette = view ? view->palette : deck::Palette{};
  const bool all = section.empty() || section == "all";
  const auto in = [&](const char* s) { return all || section == s; };
  base::Json out = base::Json::object();
  if (section == "agent_commands" || all) {
    base::Json tools = base::Json::array();
    for (const auto& t : palette.agents) {
      base::Json commands;
      // Only a request for agent_commands by name lists the commands. Under all, commands is a
      // number instead of an array, so a tool with one command shows 1.
      if (section == "agent_commands") {
        commands = base::Json::array();
        for (const auto& c : t.commands) {
          commands.push_back({{"description", c.description}, {"hint", c.hint}, {"id", c.id}, {"label", c.label}});
        }
      } else {
        commands = t.commands.size();
      }
      tools.push_back({{"commands", commands}, {"name", t.name}, {"tool", t.tool}});
    }
    out["agent_tools"] = tools;
  }
  if (in("colors")) out["colors"] = palette.colors;
  if (in("computer_actions")) {
    // Each action goes to one of the two lists, as IsMedia decides. Both start as arrays, so an
    // empty one is written as [] and not as null.
    base::Json actions = base::Json::array(), media = base::Json::array();
    for (const auto& a : deck::ComputerActions()) {
      base::Json row = {{"here", deck::WorksHere(a.number)}, {"label", a.label}, {"name", a.name}};
      (deck::IsMedia(a.number) ? media : actions).push_back(std::move(row));
    }
    out["computer_actions"] = actions;
    out["media"] = media;
  }
  if (in("icons")) out["icons"] = palette.icons;
  if (in("keys")) {
    // A braced list becomes an object only when each element is a pair that begins with text. The
    // outer list is three such pairs; the modifiers are plain strings and become an array.
    out["keys"] = {{"modifiers", {"fn", "ctrl", "option", "shift", "cmd"}},
                   {"names", KeyNames()},
                   {"note", "Write combinations the Mac way (cmd+c to copy): on Linux the phone presses Ctrl for cmd."}};
  }
  // Written whichever section was asked for, so the answer always names its phone.
  out["phone"] = ShownName(*phone);
  if (in("press_styles")) {
    out["press_note"] =
        "Press styles are for keys, toggles and pads that run an action. A MIDI drum pad plays the moment it's hit, "
        "and an agent status key fires its own way (a tap brings its session to the front, a hold opens its quick "
        "answers).";
    out["press_styles"] = {"tap", "double_tap", "hold", "while_held", "repeat"};
    out["sizes"] = "1x1 to 6x6 (cells across x down)";
  }
  if (in("templates")) {
    base::Json templates = base::Json::array();
    for (const auto& t : palette.templates) {
      // A template may come without a page, and then counts 0 keys.
      templates.push_back({{"detail", t.detail}, {"keys", t.page ? t.page->keys.size() : 0}, {"name", t.name}});
    }
    out["templates"] = templates;
  }
  std::string text = base::Sprintf("What %s's Control Deck keys can be made of.", ShownName(*phone));
  // Judged by the icons alone, whichever section was asked for.
  if (palette.icons.empty()) {
    text += " (The phone hasn't sent its icons, colours and templates yet: they come with its next link.)";
  }
  return OK(text, out);
}

}  // namespace

// Open has settled phone and layout before a change runs, so each change strips them, and whatever
// else only picks the target, from what it passes on as new content.
void AddDeckTools(Assistant& assistant, ToolHost& host) {
  // The reading tools are the deck store's memory: answered where they are
  // asked. A change may read the desktop's apps and writes the deck store:
  // on a worker each.
  assistant.Add("list_deck_options", AtOnce([&host](std::string_view a) { return DeckOptions(host, a); }),
                Runs::kInline);
  assistant.Add("list_deck_pages", AtOnce([&host](std::string_view a) { return DeckPages(host, a); }), Runs::kInline);
  assistant.Add("get_deck_page", AtOnce([&host](std::string_view a) { return DeckPage(host, a); }), Runs::kInline);
  assistant.Add("create_deck_page", Changing(host, PageInput(), [](deck::Work& w, const base::Json& a) {
                  return w.CreatePage(Input(a, {"phone", "layout"}));
                }));
  // Takes no keys, template or position: the key tools and move_deck_page see to keys and order.
  assistant.Add("update_deck_page",
                Changing(host,
                         With({{"page", S::Text()},
                               {"name", S::Text()},
                               {"show_when", S::Record({{"apps", S::List(S::Text())}, {"tool", S::Text()}})},
                               {"columns", S::Integer()},
                               {"columns_wide", S::Integer()}}),
                         [](deck::Work& w, const base::Json& a) {
                           return w.UpdatePage(Str(a, "page"), Input(a, {"phone", "layout", "page"}));
                         }));
  assistant.Add("move_deck_page", Changing(
                                      host, With({{"page", S::Text()}, {"position", S::Integer()}}),
                                      [](deck::Work& w, const base::Json& a) {
                                        return w.MovePage(Str(a, "page"), *Num(a, "position"));
                                      },
                                      /*needs_position=*/true));
  assistant.Add("delete_deck_page", Changing(host, With({{"page", S::Text()}}), [](deck::Work& w, const base::Json& a) {
                  return w.DeletePage(Str(a, "page"));
                }));
  // The position may be left out here: AddKey gets the optional itself, so needs_position isn't
  // set.
  assistant.Add("add_deck_key", Changing(host, WithKey({{"page", S::Text()}, {"position", S::Integer()}}),
                                         [](deck::Work& w, const base::Json& a) {
                                           return w.AddKey(Str(a, "page"), Num(a, "position"),
                                                           Input(a, {"phone", "layout", "page", "position"}));
                                         }));
  // key says which key to change. It is dropped along with page, so neither is taken for new
  // content.
  assistant.Add("update_deck_key", Changing(host, WithKey({{"page", S::Text()}, {"key", S::Text()}}),
                                            [](deck::Work& w, const base::Json& a) {
                                              return w.UpdateKey(Str(a, "page"), Str(a, "key"),
                                                                 Input(a, {"phone", "layout", "page", "key"}));
                                            }));
  // page and key say where the key is now, to_page and position where it goes. Only the position
  // is checked beforehand.
  assistant.Add("move_deck_key", Changing(
                                     host,
                                     With({{"page", S::Text()},
                                           {"key", S::Text()},
                                           {"to_page", S::Text()},
                                           {"position", S::Integer()}}),
                                     [](deck::Work& w, const base::Json& a) {
                                       return w.MoveKey(Str(a, "page"), Str(a, "key"), Str(a, "to_page"),
                                                        *Num(a, "position"));
                                     },
                                     /*needs_position=*/true));
  assistant.Add("delete_deck_key", Changing(host, With({{"page", S::Text()}, {"key", S::Text()}}),
                                            [](deck::Work& w, const base::Json& a) {
                                              return w.DeleteKey(Str(a, "page"), Str(a, "key"));
                                            }));
}

}  // namespace quillmere::mcp

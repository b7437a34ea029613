/*
 * Edits hook settings as text. A Scanner walks the JSON and records where its values lie in a tree
 * of Nodes, and the edits cut and splice the string at those offsets. Offsets hold only for the
 * exact string that was scanned, so WithoutOurs and WithCommand work on one place per round and
 * scan the new text before the next. Beside the text, an edit builds the value it means to reach
 * from the decoded input, and Prove must find the two equal before the text is returned. No state
 * outlives a call except the two shared error objects.
 */
#include "agents/guard/jsonedit.h"

#include <optional>

#include <nlohmann/json.hpp>

namespace quillmere::agents::guard {
namespace {

using Plain = nlohmann::json;  // unordered: the proofs compare values, not key order

// Where one value lies in the text.
struct Node {
  // The kind 'v' covers strings, numbers, true, false and null. The offset end is one past the
  // last character, so a container's closing bracket sits at end - 1, which Insert and RemoveKid
  // rely on.
  char kind = 'v';  // '{', '[' or 'v'
  size_t start = 0, end = 0;
  // For an object, keys, key_starts and kids run in parallel: index i names one member in all
  // three. An array fills kids alone.
  std::vector<std::string> keys;
  std::vector<size_t> key_starts;
  std::vector<Node> kids;

  // The first of several equal names wins, whereas the library's decoder keeps the last. When that
  // makes WithGroup insert into a "hooks" the decoder drops, the proof fails. The pointer lies
  // inside kids and is good only while this node lives unchanged.
  const Node* Member(std::string_view name) const {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == name) return &kids[i];
    return nullptr;
  }
  int MemberIndex(std::string_view name) const {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == name) return static_cast<int>(i);
    return -1;
  }
  // A member begins at the opening quote of its key, not at its value, so cutting from here takes
  // the name along.
  size_t KidStart(size_t i) const { return kind == '{' ? key_starts[i] : kids[i].start; }
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  bool Root(Node& out) {
    Skip();
    if (!Value(out, 0)) return false;
    Skip();
    // Text left over after the first value makes the scan fail, so "{} {}" and a trailing comment
    // are refused.
    return i_ == t_.size();
  }

 private:
  void Skip() {
    while (i_ < t_.size() && IsSpace(t_[i_])) ++i_;
  }
  // Expects i_ on the opening quote and leaves it just past the closing one. It finds the end of
  // the string without decoding it; a bad escape in a value surfaces later, when the edit decodes
  // the text.
  bool String(Node& n) {
    n.kind = 'v';
    n.start = i_++;
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (c == '\\') {
        // Steps over the escaped character too, so \" does not end the string. After a lone
        // backslash at the end of the text i_ passes the size, the loop stops and the string
        // counts as unclosed.
        i_ += 2;
      } else if (c == '"') {
        n.end = ++i_;
        return true;
      } else {
        ++i_;
      }
    }
    return false;
  }
  bool Value(Node& n, int depth) {
    if (i_ >= t_.size()) return false;
    char c = t_[i_];
    if (c == '"') return String(n);
    if (c == '[' || c == '{') {
      // The root has depth 0, so 64 containers may nest, at depths 0 to 63. Without this check the
      // recursion would go as deep as the input asks.
      if (depth >= kMaxJsonDepth) return false;
      n.kind = c;
      n.start = i_++;
      Skip();
      const char close = c == '[' ? ']' : '}';
      if (i_ < t_.size() && t_[i_] == close) {
        n.end = ++i_;
        return true;
      }
      for (;;) {
        Skip();
        if (c == '{') {
          if (i_ >= t_.size() || t_[i_] != '"') return false;
          Node name;
          if (!String(name)) return false;
          auto decoded = base::ParseJson(t_.substr(name.start, name.end - name.start));
          if (!decoded || !decoded->is_string()) return false;
          n.keys.push_back(decoded->get<std::string>());
          n.key_starts.push_back(name.start);
          Skip();
          if (i_ >= t_.size() || t_[i_] != ':') return false;
          ++i_;
          Skip();
        }
        Node kid;
        if (!Value(kid, depth + 1)) return false;
        n.kids.push_back(std::move(kid));
        Skip();
        if (i_ >= t_.size()) return false;
        if (t_[i_] == ',') {
          // After a comma the loop demands another element: in "{"a": 1,}" the next character is
          // no quote, and in "[1,]" the literal branch below finds an empty token. Both fail.
          ++i_;
          continue;
        }
        if (t_[i_] != close) return false;
        n.end = ++i_;
        return true;
      }
    }
    n.kind = 'v';
    n.start = i_;
    // A bare token runs to the next space or punctuation and is then parsed by itself, so "tru"
    // fails here. A stray bracket or comma gives an empty token, which is refused as well.
    while (i_ < t_.size() && !IsSpace(t_[i_]) && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ':')
      ++i_;
    n.end = i_;
    if (n.end == n.start) return false;
    auto lit = base::ParseJson(t_.substr(n.start, n.end - n.start));
    return lit && !lit->is_structured();
  }

  std::string_view t_;
  size_t i_ = 0;
};

base::Result<Node> Scan(std::string_view text) {
  Node root;
  if (!Scanner(text).Root(root)) return base::Fail(ErrNotPlainJson());
  return root;
}

struct Layout {
  std::string unit;
  bool one_line = false;
};

// Takes the indent unit from the blanks before the root's first key, so the root must be an
// object. With "{\n\t"model"" the unit is one tab. A first key that does not start its line marks
// the file as one-line, and an object with no members gets two spaces.
Layout LayoutOf(std::string_view t, const Node& root) {
  if (root.kids.empty()) return {"  ", false};
  size_t i = root.key_starts[0];
  size_t j = i;
  while (j > 0 && (t[j - 1] == ' ' || t[j - 1] == '\t')) --j;
  if (j > 0 && t[j - 1] == '\n') {
    std::string unit(t.substr(j, i - j));
    // A key at column zero gives no unit to repeat; two spaces stand in, or nested lines would all
    // be flush left.
    return {unit.empty() ? "  " : unit, false};
  }
  return {"", true};
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += s;
  return out;
}

// The indent for a new child of n, where depth is that of n itself (root 0, "hooks" 1,
// "PreToolUse" 2). An existing first child on its own line decides; otherwise the unit is repeated
// depth + 1 times, so three spaces at depth 1 give six.
std::string ChildIndent(std::string_view t, const Node& n, int depth, const Layout& l) {
  if (n.kids.empty()) return Repeat(l.unit, depth + 1);
  size_t i = n.KidStart(0);
  size_t j = i;
  while (j > 0 && (t[j - 1] == ' ' || t[j - 1] == '\t')) --j;
  if (j > 0 && t[j - 1] == '\n') return std::string(t.substr(j, i - j));
  return Repeat(l.unit, depth + 1);
}

std::string Render(const base::Json& v, const Layout& l, const std::string& indent) {
  if (l.one_line) return base::WriteJson(v, base::kJsonPhone);
  base::JsonStyle style = base::kJsonPhone;
  style.indent = l.unit;
  std::string s = base::WriteJson(v, style);
  std::string out;
  for (char c : s) {
    out += c;
    // The writer indents as if the value stood at column zero, so the surrounding indent is added
    // after each line break. A line break inside a JSON string is written as an escape and is not
    // touched.
    if (c == '\n') out += indent;
  }
  return out;
}

// Puts item in as the node's first child.
std::string Insert(std::string_view t, const Node& n, int depth, const Layout& l, const std::string& item) {
  std::string out(t.substr(0, n.start + 1));
  if (l.one_line) {
    out += item;
    if (!n.kids.empty()) out += ",";
    out += t.substr(n.start + 1);
    return out;
  }
  const std::string indent = ChildIndent(t, n, depth, l);
  if (n.kids.empty()) {
    // Both brackets get their own line. Blanks that stood between them are dropped, since the copy
    // resumes at the closing bracket.
    out += "\n" + indent + item + "\n" + Repeat(l.unit, depth);
    out += t.substr(n.end - 1);
    return out;
  }
  // The text after the comma starts with the blanks that led to the old first child, so that child
  // keeps its line and indent.
  out += "\n" + indent + item + ",";
  out += t.substr(n.start + 1);
  return out;
}

std::string MemberText(std::string_view name, const base::Json& value, const Layout& l, const std::string& indent) {
  return base::JsonString(name, base::kJsonPhone) + (l.one_line ? ":" : ": ") + Render(value, l, indent);
}

std::string RemoveKid(std::string_view t, const Node& n, int i) {
  // An index out of range changes nothing, which also covers the -1 that MemberIndex gives for a
  // missing name.
  if (i < 0 || static_cast<size_t>(i) >= n.kids.size()) return std::string(t);
  const size_t k = static_cast<size_t>(i);
  std::string out;
  if (n.kids.size() == 1) {
    // Removing the sole child drops all blanks between the brackets too, leaving [] or {}.
    out = std::string(t.substr(0, n.start + 1));
    out += t.substr(n.end - 1);
    return out;
  }
  if (k + 1 < n.kids.size()) {
    // With a sibling after it, the child goes with the blanks before it and the comma behind it:
    // taking B from "[A, B, C]" leaves "[A, C]", and taking A leaves "[ B, C]".
    size_t from = n.KidStart(k);
    while (from > 0 && IsSpace(t[from - 1])) --from;
    size_t to = n.kids[k].end;
    while (to < t.size() && IsSpace(t[to])) ++to;
    if (to < t.size() && t[to] == ',') ++to;
    return std::string(t.substr(0, from)) + std::string(t.substr(to));
  }
  // The last child takes the comma before it instead, or the list would end in one. Blanks before
  // the closing bracket stay.
  size_t from = n.kids[k - 1].end;
  size_t to = n.kids[k].end;
  return std::string(t.substr(0, from)) + std::string(t.substr(to));
}

struct Located {
  Node root;
  // Both pointers aim at elements of the vectors under root. Moving a vector leaves its elements
  // in place, so they survive a move of Located; in a copy they would still point into the source.
  const Node* hooks = nullptr;
  const Node* pre = nullptr;
};

base::Result<Located> Locate(std::string_view t) {
  auto root = Scan(t);
  if (!root || root->kind != '{') return base::Fail(ErrNotPlainJson());
  Located l{std::move(*root)};
  const Node* h = l.root.Member("hooks");
  // A "hooks" or "PreToolUse" of another kind leaves its pointer null and is no error, so removal
  // and replacement find nothing to do there. WithGroup refuses such a file instead.
  if (h && h->kind == '{') {
    l.hooks = h;
    const Node* p = h->Member("PreToolUse");
    if (p && p->kind == '[') l.pre = p;
  }
  return l;
}

std::optional<std::string> DecodedString(std::string_view t, const Node& n) {
  if (n.kind != 'v') return std::nullopt;
  auto v = base::ParseJson(t.substr(n.start, n.end - n.start));
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The hook entries of a group that is an object with a "hooks" array, else none.
const Node* EntriesOf(const Node& group) {
  if (group.kind != '{') return nullptr;
  const Node* h = group.Member("hooks");
  return h && h->kind == '[' ? h : nullptr;
}

std::optional<std::string> EntryCommand(std::string_view t, const Node& entry) {
  if (entry.kind != '{') return std::nullopt;
  const Node* c = entry.Member("command");
  if (!c) return std::nullopt;
  return DecodedString(t, *c);
}

bool EntryIsOurs(std::string_view t, const Node& entry) {
  auto c = EntryCommand(t, entry);
  return c && IsOurs(*c);
}

std::optional<Plain> Decode(std::string_view t) {
  if (base::JsonTooDeep(t)) return std::nullopt;  // the library's values copy and compare by recursion
  // With exceptions switched off, bad input comes back as a discarded value rather than a throw.
  Plain v = Plain::parse(t.begin(), t.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// The counterpart of EntryIsOurs for decoded values. The two must agree on what counts as ours, or
// the expected value and the edited text drift apart and the proof fails.
bool PlainOurs(const Plain& entry) {
  if (!entry.is_object()) return false;
  auto c = entry.find("command");
  return c != entry.end() && c->is_string() && IsOurs(c->get<std::string>());
}

// Says whether an emptied container may go: "PreToolUse" when hooks_too is false, "hooks" when it
// is true. For created "PreToolUse" the answers are yes and no; for "group" or an empty string
// both are no, so the empty list stays.
bool Undoes(std::string_view created, bool hooks_too) {
  if (created == "hooks" || created == "file" || created == "empty") return true;
  return !hooks_too && created == "PreToolUse";
}

base::Status Prove(std::string_view text, const Plain& expected) {
  auto got = Decode(text);
  if (!got || *got != expected) return base::Fail(ErrNotSafe());
  return base::Ok();
}

base::Json GroupValue(std::string_view matcher, const std::vector<HookEntry>& hooks) {
  base::Json list = base::Json::array();
  for (const HookEntry& h : hooks) {
    base::Json e = base::Json::object();
    e["type"] = h.type;
    e["command"] = h.command;
    e["timeout"] = h.timeout;
    list.push_back(std::move(e));
  }
  base::Json g = base::Json::object();
  g["matcher"] = matcher;
  g["hooks"] = std::move(list);
  return g;
}

}  // namespace

const base::Error& ErrNotPlainJson() {
  // The object is allocated once and never destroyed, so the reference stays valid even while
  // other statics are torn down at exit.
  static const base::Error& e = *new base::Error(base::Error::Sentinel("isn't plain JSON"));
  return e;
}

const base::Error& ErrNotSafe() {
  static const base::Error& e = *new base::Error(base::Error::Sentinel("couldn't be changed safely"));
  return e;
}

// The marker must be the very end of the command; anything after it, even a space, makes the entry
// someone else's.
bool IsOurs(std::string_view command) {
  return command.size() >= kMarker.size() && command.substr(command.size() - kMarker.size()) == kMarker;
}

base::Result<Edited> WithGroup(std::string_view text, std::string_view matcher, const std::vector<HookEntry>& hooks) {
  std::string work(text);
  // A blank file is edited as if it held an empty object. WithoutOurs and WithCommand have no such
  // step and report blank text as not plain JSON.
  if (work.find_first_not_of(" \t\r\n") == std::string::npos) work = "{}";
  auto root = Scan(work);
  if (!root || root->kind != '{') return base::Fail(ErrNotPlainJson());
  const Layout layout = LayoutOf(work, *root);
  const Node* h = root->Member("hooks");
  if (h && h->kind != '{') return base::Fail("has hooks Quillmere can't read");
  const Node* p = h ? h->Member("PreToolUse") : nullptr;
  if (p && p->kind != '[') return base::Fail("has PreToolUse hooks Quillmere can't read");

  const base::Json group = GroupValue(matcher, hooks);
  Edited out;
  // Inserts at the deepest container that exists and builds the levels below it as one new value.
  // The name in created records the outermost thing added, which WithoutOurs later needs to know
  // how much to undo.
  if (p) {
    out.text = Insert(work, *p, 2, layout, Render(group, layout, ChildIndent(work, *p, 2, layout)));
    out.created = "group";
  } else if (h) {
    base::Json list = base::Json::array({group});
    out.text = Insert(work, *h, 1, layout, MemberText("PreToolUse", list, layout, ChildIndent(work, *h, 1, layout)));
    out.created = "PreToolUse";
  } else {
    base::Json value = base::Json::object();
    value["PreToolUse"] = base::Json::array({group});
    out.text = Insert(work, *root, 0, layout, MemberText("hooks", value, layout, ChildIndent(work, *root, 0, layout)));
    out.created = "hooks";
  }
  out.changed = true;

  auto old = Decode(work);
  if (!old) return base::Fail(ErrNotSafe());
  // Builds the same change on the decoded input, independent of any offset: the new group first,
  // then the old groups in their order. Array order counts in the comparison, so this must match
  // Insert, which puts its item in front.
  Plain expected = old->is_object() ? *old : Plain::object();
  Plain& eh = expected["hooks"];
  if (!eh.is_object()) eh = Plain::object();
  Plain list = Plain::array();
  // The group goes through text because the proof uses a different JSON type from the one that is
  // written.
  list.push_back(Plain::parse(base::WriteJson(group)));
  if (auto it = eh.find("PreToolUse"); it != eh.end() && it->is_array())
    for (const Plain& g : *it) list.push_back(g);
  eh["PreToolUse"] = std::move(list);
  if (base::Status s = Prove(out.text, expected); !s) return base::Fail(s.error());
  return out;
}

base::Result<Edited> WithoutOurs(std::string_view text, std::string_view created) {
  std::string work(text);
  bool removed = false;
  // One removal per round: RemoveKid shifts the text, so l and its nodes no longer fit work and
  // Locate must run again. Each successful round takes out at least one guard entry, so the loop
  // ends.
  for (;;) {
    auto l = Locate(work);
    if (!l) return base::Fail(l.error());
    if (!l->pre) break;
    bool did = false;
    for (size_t g = 0; g < l->pre->kids.size() && !did; ++g) {
      const Node* entries = EntriesOf(l->pre->kids[g]);
      if (!entries) continue;
      int first = -1;
      bool all = true;
      for (size_t e = 0; e < entries->kids.size(); ++e) {
        if (EntryIsOurs(work, entries->kids[e])) {
          if (first < 0) first = static_cast<int>(e);
        } else {
          all = false;
        }
      }
      if (first < 0) continue;
      // A group made up of guard entries goes whole. In a mixed one the first guard entry goes and
      // later rounds take the rest: for [lint, ours], first is 1 and all is false, which leaves
      // [lint].
      work = all ? RemoveKid(work, *l->pre, static_cast<int>(g)) : RemoveKid(work, *entries, first);
      did = true;
    }
    if (!did) break;
    removed = true;
  }
  // With no guard entry found, nothing is undone whatever created says, and the text goes back as
  // it came without being decoded.
  if (!removed) return Edited{std::string(text), "", false};

  // "PreToolUse" must go before "hooks" is looked at, because "hooks" can become empty through
  // that very removal. Each step scans again for fresh offsets and spares a container that still
  // has children.
  if (Undoes(created, false)) {
    auto l = Locate(work);
    if (!l) return base::Fail(l.error());
    if (l->hooks && l->pre && l->pre->kids.empty())
      work = RemoveKid(work, *l->hooks, l->hooks->MemberIndex("PreToolUse"));
  }
  if (Undoes(created, true)) {
    auto l = Locate(work);
    if (!l) return base::Fail(l.error());
    if (l->hooks && l->hooks->kids.empty()) work = RemoveKid(work, l->root, l->root.MemberIndex("hooks"));
  }

  auto old = Decode(text);
  if (!old) return base::Fail(ErrNotSafe());
  Plain expected = *old;
  if (expected.is_object()) {
    auto h = expected.find("hooks");
    if (h != expected.end() && h->is_object()) {
      auto p = h->find("PreToolUse");
      if (p != h->end() && p->is_array()) {
        Plain list = Plain::array();
        for (const Plain& g : *p) {
          auto entries = g.is_object() ? g.find("hooks") : g.end();
          if (!g.is_object() || entries == g.end() || !entries->is_array()) {
            list.push_back(g);
            continue;
          }
          Plain kept = Plain::array();
          bool had = false;
          for (const Plain& e : *entries) {
            if (PlainOurs(e)) had = true;
            else kept.push_back(e);
          }
          // Only a group emptied by the removal disappears. One that had no entries to begin with
          // has had == false and stays, just as the text loop skips it when first is below zero.
          if (had && kept.empty()) continue;
          Plain copy = g;
          copy["hooks"] = std::move(kept);
          list.push_back(std::move(copy));
        }
        *p = std::move(list);
        if (p->empty() && Undoes(created, false)) h->erase("PreToolUse");
      }
      if (h->empty() && Undoes(created, true)) expected.erase("hooks");
    }
  }
  if (base::Status s = Prove(work, expected); !s) return base::Fail(s.error());
  return Edited{std::move(work), "", true};
}

base::Result<Edited> WithCommand(std::string_view text, std::string_view command) {
  std::string work(text);
  bool replaced = false;
  // Each round rewrites one stale command and scans again. The cap bounds the loop; with more than
  // 50 stale entries some remain, the expected value below replaces them all, and the proof turns
  // the call into ErrNotSafe instead of a half-done edit.
  for (int round = 0; round < 50; ++round) {
    auto l = Locate(work);
    if (!l) return base::Fail(l.error());
    if (!l->pre) break;
    const Node* target = nullptr;
    for (const Node& g : l->pre->kids) {
      const Node* entries = EntriesOf(g);
      if (!entries) continue;
      for (const Node& e : entries->kids) {
        auto c = EntryCommand(work, e);
        if (c && IsOurs(*c) && *c != command) {
          target = e.Member("command");
          break;
        }
      }
      if (target) break;
    }
    if (!target) break;
    // Replaces just the string from quote to quote, so the spacing around the colon and the
    // entry's other members stay as they were.
    work = work.substr(0, target->start) + base::JsonString(command, base::kJsonPhone) + work.substr(target->end);
    replaced = true;
  }
  if (!replaced) return Edited{std::string(text), "", false};

  auto old = Decode(text);
  if (!old) return base::Fail(ErrNotSafe());
  Plain expected = *old;
  if (expected.is_object()) {
    auto h = expected.find("hooks");
    if (h != expected.end() && h->is_object()) {
      auto p = h->find("PreToolUse");
      if (p != h->end() && p->is_array()) {
        for (Plain& g : *p) {
          if (!g.is_object()) continue;
          auto entries = g.find("hooks");
          if (entries == g.end() || !entries->is_array()) continue;
          for (Plain& e : *entries)
            if (PlainOurs(e)) e["command"] = std::string(command);
        }
      }
    }
  }
  if (base::Status s = Prove(work, expected); !s) return base::Fail(s.error());
  return Edited{std::move(work), "", true};
}

// Takes the same path as the edits, but over a decoded value, and passes over anything of an
// unexpected shape instead of failing. Repeated commands are listed as often as they occur.
std::vector<std::string> OurCommands(const base::Json& value) {
  std::vector<std::string> out;
  if (!value.is_object()) return out;
  auto h = value.find("hooks");
  if (h == value.end() || !h->is_object()) return out;
  auto p = h->find("PreToolUse");
  if (p == h->end() || !p->is_array()) return out;
  for (const base::Json& g : *p) {
    if (!g.is_object()) continue;
    auto entries = g.find("hooks");
    if (entries == g.end() || !entries->is_array()) continue;
    for (const base::Json& e : *entries) {
      if (!e.is_object()) continue;
      auto c = e.find("command");
      if (c != e.end() && c->is_string() && IsOurs(c->get<std::string>())) out.push_back(c->get<std::string>());
    }
  }
  return out;
}

}  // namespace quillmere::agents::guard

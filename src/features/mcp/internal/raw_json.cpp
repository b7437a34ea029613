/*
 * Parses JSON text into a tree of Node values and turns such a tree back into either the usual
 * JSON type or compact text. ParseRaw drives Builder, whose callbacks put each value where the
 * innermost open container expects it. Plain gives up number spelling and duplicate keys, while
 * WriteRaw keeps both, so 1.50 comes out as 1.5 from the first and as 1.50 from the second.
 */
#include "features/mcp/internal/raw_json.h"

#include <limits>

namespace quillmere::mcp::internal {

namespace {

// Builds the tree from the library's event reader, which also gives a
// floating-point number's own text.
class Builder : public nlohmann::json_sax<base::Json> {
 public:
  Node root;
  std::string error;
  // Kept apart from error because a callback that returns false stops the reader without a
  // parse_error call, which leaves error empty.
  bool too_deep = false;

  bool null() override { return Put(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.type = Node::Type::kBool;
    n.boolean = v;
    return Put(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n = Number(std::to_string(v));
    n.whole = true;
    n.integer = v;
    n.real = double(v);
    return Put(std::move(n));
  }
  // Above the int64_t maximum, whole stays false and integer 0: 9223372036854775808 keeps its
  // digits in text, but Plain gives it as a double.
  bool number_unsigned(number_unsigned_t v) override {
    Node n = Number(std::to_string(v));
    n.whole = v <= uint64_t(std::numeric_limits<int64_t>::max());
    n.integer = n.whole ? int64_t(v) : 0;
    n.real = double(v);
    return Put(std::move(n));
  }
  // Integers too large for 64 bits arrive here as well, with s holding their digits.
  bool number_float(number_float_t v, const string_t& s) override {
    Node n = Number(s);
    n.real = v;
    return Put(std::move(n));
  }
  bool string(string_t& s) override {
    Node n;
    n.type = Node::Type::kString;
    n.text = std::move(s);
    return Put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Node::Type::kObject); }
  // The null Node holds the place until Slot hands it out for the value that follows. A repeated
  // key gets an entry of its own.
  bool key(string_t& k) override {
    stack_.back()->members.emplace_back(std::move(k), Node{});
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Node::Type::kArray); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // The library's own prefix ("[json.exception.parse_error.101] ") says nothing to a person.
    if (const size_t at = error.find("] "); error.starts_with("[json.exception.") && at != std::string::npos) {
      error.erase(0, at + 2);
    }
    return false;
  }

 private:
  static Node Number(std::string text) {
    Node n;
    n.type = Node::Type::kNumber;
    n.text = std::move(text);
    return n;
  }
  // Where the next value goes: the root, the open array's end, or the open object's last key.
  Node* Slot() {
    if (stack_.empty()) return &root;
    Node* top = stack_.back();
    if (top->type == Node::Type::kArray) return &top->items.emplace_back();
    return &top->members.back().second;
  }
  bool Put(Node n) {
    *Slot() = std::move(n);
    return true;
  }
  bool Open(Node::Type type) {
    // Counts the containers already open: the 64th still opens, the 65th stops the reading.
    if (int(stack_.size()) >= kMaxDepth) {
      too_deep = true;
      return false;
    }
    Node* slot = Slot();
    slot->type = type;
    stack_.push_back(slot);
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }
  // The open containers, outermost first. The pointers lead into the vectors of their parents and
  // stay valid because a parent gets no new element until its open child is closed.
  std::vector<Node*> stack_;
};

}  // namespace

// Null when the name is absent, and for a Node that isn't an object, as its members are empty.
const Node* Node::Member(std::string_view name) const {
  const Node* found = nullptr;
  for (const auto& [k, v] : members) {
    if (k == name) found = &v;  // the last of duplicate keys counts, as the usual reader has it
  }
  return found;
}

base::Result<Node> ParseRaw(std::string_view text, bool rest_ignored) {
  Builder b;
  const bool read = base::Json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                          /*strict=*/!rest_ignored);
  // Asked before read, which is false here too: with error empty, the failure would otherwise be
  // reported as "not JSON".
  if (b.too_deep) return base::Fail("nested too deeply");
  if (!read) return base::Fail(b.error.empty() ? std::string("not JSON") : b.error);
  return std::move(b.root);
}

// Assigning by key lets the last duplicate win, in agreement with Member. The recursion is bounded
// for trees from ParseRaw, which are at most kMaxDepth containers deep.
base::Json Plain(const Node& n) {
  switch (n.type) {
    case Node::Type::kNull:
      return nullptr;
    case Node::Type::kBool:
      return n.boolean;
    case Node::Type::kNumber:
      return n.whole ? base::Json(n.integer) : base::Json(n.real);
    case Node::Type::kString:
      return n.text;
    case Node::Type::kArray: {
      base::Json out = base::Json::array();
      for (const auto& item : n.items) out.push_back(Plain(item));
      return out;
    }
    case Node::Type::kObject: {
      base::Json out = base::Json::object();
      for (const auto& [k, v] : n.members) out[k] = Plain(v);
      return out;
    }
  }
  return nullptr;
}

// Members are written in stored order, duplicates included: {"b": 1.50, "b": 2} becomes
// {"b":1.50,"b":2}.
std::string WriteRaw(const Node& n) {
  switch (n.type) {
    case Node::Type::kNull:
      return "null";
    case Node::Type::kBool:
      return n.boolean ? "true" : "false";
    case Node::Type::kNumber:
      return n.text;
    case Node::Type::kString:
      return base::JsonString(n.text);
    case Node::Type::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < n.items.size(); ++i) out += (i ? "," : "") + WriteRaw(n.items[i]);
      return out + "]";
    }
    case Node::Type::kObject: {
      std::string out = "{";
      for (size_t i = 0; i < n.members.size(); ++i) {
        out += (i ? "," : "") + base::JsonString(n.members[i].first) + ":" + WriteRaw(n.members[i].second);
      }
      return out + "}";
    }
  }
  return "null";
}

}  // namespace quillmere::mcp::internal

/*
 * Reads a tool's arguments as JSON and checks them against the tool's shape. Decode parses the
 * text into a raw tree, and Read walks tree and shape side by side, building the Json that is
 * returned. The first mismatch ends the walk with an error. Missing fields aren't reported: they
 * are just absent from the result.
 */
#include "features/mcp/args.h"

#include <string>

#include "core/base/ascii.h"
#include "core/base/format.h"
#include "features/mcp/internal/raw_json.h"

namespace quillmere::mcp {

namespace {

using internal::Node;

const char* Found(const Node& n) {
  switch (n.type) {
    case Node::Type::kString:
      return "string";
    case Node::Type::kNumber:
      return "number";
    case Node::Type::kBool:
      return "bool";
    case Node::Type::kArray:
      return "array";
    case Node::Type::kObject:
      return "object";
    case Node::Type::kNull:
      break;
  }
  return "null";
}

const char* Expected(Shape::Kind kind) {
  switch (kind) {
    case Shape::Kind::kInteger:
      return "a whole number";
    case Shape::Kind::kText:
      return "text";
    case Shape::Kind::kBool:
      return "true or false";
    case Shape::Kind::kList:
      return "a list";
    case Shape::Kind::kRecord:
      return "an object";
    case Shape::Kind::kAny:
      break;
  }
  return "something else";
}

std::string Join(const std::string& path, const std::string& name) { return path.empty() ? name : path + "." + name; }

base::Result<base::Json> Read(const Node& n, const Shape& shape, const std::string& path) {
  // A null passes for any kind, so a field sent as null isn't a type error; whoever uses the
  // result has to allow for it.
  if (n.type == Node::Type::kNull || shape.kind == Shape::Kind::kAny) return internal::Plain(n);
  const auto wrong = [&](const std::string& found) {
    // At the top of the arguments there is no field to name.
    if (path.empty()) return base::Fail("the arguments should be a JSON object");
    return base::Failf("“%s” should be %s, not %s", path, Expected(shape.kind), found);
  };
  switch (shape.kind) {
    case Shape::Kind::kText:
      if (n.type != Node::Type::kString) return wrong(Found(n));
      return base::Json(n.text);
    case Shape::Kind::kBool:
      if (n.type != Node::Type::kBool) return wrong(Found(n));
      return base::Json(n.boolean);
    case Shape::Kind::kInteger:
      // Checked ahead of the type so that the message can quote the number itself.
      if (n.type == Node::Type::kNumber && !n.whole) return wrong("number " + n.text);
      if (n.type != Node::Type::kNumber) return wrong(Found(n));
      return base::Json(n.integer);
    case Shape::Kind::kList: {
      if (n.type != Node::Type::kArray) return wrong(Found(n));
      base::Json out = base::Json::array();
      for (const auto& item : n.items) {
        // Items share the list's path, so a message about one names the list and no index. A list
        // shape must hold an item shape, as front() on an empty container is undefined.
        auto v = Read(item, shape.item.front(), path);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case Shape::Kind::kRecord: {
      if (n.type != Node::Type::kObject) return wrong(Found(n));
      base::Json out = base::Json::object();
      for (const auto& [name, value] : n.members) {
        const Shape::Field* field = nullptr;
        for (const auto& f : shape.fields) {
          if (f.name == name) field = &f;
        }
        // An unknown name is refused, not skipped, so a misspelt field can't pass unnoticed.
        if (field == nullptr) return base::Failf("“%s” isn't one of this tool's fields", name);
        auto v = Read(value, field->shape, Join(path, name));
        if (!v) return v;
        out[name] = std::move(*v);
      }
      return out;
    }
    case Shape::Kind::kAny:
      break;
  }
  return internal::Plain(n);
}

}  // namespace

base::Result<base::Json> Decode(std::string_view arguments, const Shape& record) {
  std::string_view text = base::TrimAscii(arguments);
  // Blank text and null count as no arguments. Left as null, the value would pass Read unchecked
  // and come back as null instead of an empty object.
  if (text.empty() || text == "null") text = "{}";
  auto root = internal::ParseRaw(text, /*rest_ignored=*/true);
  if (!root) return base::Failf("the arguments aren't JSON this tool reads: %v", root.error());
  // Tools read into a record: anything else at the top is the wrong type.
  return Read(*root, record, "");
}

}  // namespace quillmere::mcp

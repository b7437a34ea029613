#pragma once
// Strict reading of a tool's arguments: the fields each tool knows, their
// kinds, and the plain sentence an assistant reads when the arguments are
// not what the tool takes.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace quillmere::mcp {

// What one argument (or the whole argument record) may hold.
struct Shape {
  enum class Kind { kText, kInteger, kBool, kList, kRecord, kAny };
  struct Field;

  Kind kind = Kind::kAny;
  std::vector<Field> fields;  // a record's fields; any other name is refused
  std::vector<Shape> item;    // a list's items: one shape

  static Shape Text() { return {Kind::kText, {}, {}}; }
  static Shape Integer() { return {Kind::kInteger, {}, {}}; }
  static Shape Bool() { return {Kind::kBool, {}, {}}; }
  static Shape Any() { return {Kind::kAny, {}, {}}; }
  static Shape List(Shape item) { return {Kind::kList, {}, {std::move(item)}}; }
  static Shape Record(std::initializer_list<Field> fields);
};

struct Shape::Field {
  std::string name;
  Shape shape;
};

inline Shape Shape::Record(std::initializer_list<Field> fields) { return {Kind::kRecord, fields, {}}; }

// Reads the arguments into the record's shape: white space, nothing or
// "null" read as {}; only the first JSON value is read. The value holds the
// fields given, in the order given, a null kept as null (the tools tell
// "left out" from "set to nothing"), whole numbers as integers. A failure's
// message is the sentence the assistant reads: a syntax error anywhere comes
// before any field problem, else the first problem in document order.
base::Result<base::Json> Decode(std::string_view arguments, const Shape& record);

}  // namespace quillmere::mcp

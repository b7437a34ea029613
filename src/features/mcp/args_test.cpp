/*
 * Checks Decode's strictness through the exact words it gives back. A table pairs argument texts
 * with a shape and either the JSON expected or the full refusal sentence, so a change of wording
 * in Decode shows up here as a failure. A second test covers two refusals that must come before
 * the arguments are compared with the shape: broken syntax and extreme nesting. The shapes are
 * shared constants that the cases only point to.
 */
#include "features/mcp/args.h"

#include <string>

#include <gtest/gtest.h>

namespace quillmere::mcp {
namespace {

using S = Shape;

const Shape kApps = S::Record({{"search", S::Text()}, {"limit", S::Integer()}});
// Nested so that the paths in the sentences can be checked: a type at keys, then action, then type
// is reported as “keys.action.type”, with nothing for the list between them.
const Shape kPage = S::Record({{"name", S::Text()},
                               {"columns", S::Integer()},
                               {"show_when", S::Record({{"apps", S::List(S::Text())}, {"tool", S::Text()}})},
                               {"keys", S::List(S::Record({{"action", S::Record({{"type", S::Text()}})}}))},
                               {"action", S::Any()},
                               {"quiet", S::Bool()}});

struct Case {
  const char* args;
  const Shape* shape;
  const char* want;  // the value read back, or the sentence
  bool ok;
};

TEST(DecodeTest, ReadsStrictlyAndSaysWhyInPlainWords) {
  // A record with no fields takes {} alone, so "x" is refused by name whatever its value.
  const Shape none = S::Record({});
  const Case cases[] = {
      {"", &none, "{}", true},
      {"   ", &none, "{}", true},
      {" null ", &none, "{}", true},
      {"{}x", &none, "{}", true},  // only the first value is read
      {"[]", &none, "the arguments should be a JSON object", false},
      {"\"text\"", &kApps, "the arguments should be a JSON object", false},
      {R"({"x":1})", &none, "“x” isn't one of this tool's fields", false},
      {R"({"limit":"5"})", &kApps, "“limit” should be a whole number, not string", false},
      {R"({"limit":1.5})", &kApps, "“limit” should be a whole number, not number 1.5", false},
      {R"({"limit":1e2})", &kApps, "“limit” should be a whole number, not number 1e2", false},
      {R"({"limit":9223372036854775808})", &kApps,
       "“limit” should be a whole number, not number 9223372036854775808", false},
      {R"({"search":7})", &kApps, "“search” should be text, not number", false},
      {R"({"search":true})", &kApps, "“search” should be text, not bool", false},
      {R"({"quiet":"yes"})", &kPage, "“quiet” should be true or false, not string", false},
      {R"({"keys":{}})", &kPage, "“keys” should be a list, not object", false},
      {R"({"show_when":[]})", &kPage, "“show_when” should be an object, not array", false},
      // Dotted paths name nested fields; list items add no index.
      {R"({"show_when":{"apps":[1]}})", &kPage, "“show_when.apps” should be text, not number", false},
      {R"({"keys":[{"action":{"type":3}}]})", &kPage, "“keys.action.type” should be text, not number", false},
      {R"({"show_when":{"when":1}})", &kPage, "“when” isn't one of this tool's fields", false},
      // The first problem in document order wins; a syntax error comes before any.
      {R"({"zzz":1,"limit":"a"})", &kApps, "“zzz” isn't one of this tool's fields", false},
      {R"({"limit":"a","zzz":1})", &kApps, "“limit” should be a whole number, not string", false},
      // Nulls are kept (a tool tells "left out" from "set to nothing"); open values pass whole.
      {R"({"columns":null,"name":"Work"})", &kPage, R"({"columns":null,"name":"Work"})", true},
      {R"({"action":{"type":"keys","extra":[1,2.5]}})", &kPage, R"({"action":{"type":"keys","extra":[1,2.5]}})", true},
      {R"({"limit":5,"search":"Mail"})", &kApps, R"({"limit":5,"search":"Mail"})", true},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.args, *c.shape);
    if (c.ok) {
      // Ends the test at the first failing case, because the next line reads through got, which
      // holds no value after a failure.
      ASSERT_TRUE(got) << c.args << ": " << got.error().message();
      // The dump must match byte for byte, order included: the case with "type" before "extra"
      // fails if the keys come back sorted.
      EXPECT_EQ(got->dump(), c.want) << c.args;
    } else {
      ASSERT_FALSE(got) << c.args;
      EXPECT_EQ(got.error().message(), c.want) << c.args;
    }
  }
}

TEST(DecodeTest, RefusesBadJsonBeforeAnyFieldAndDeepInputWithoutWalkingIt) {
  // "limit" has the wrong kind and stands before the stray x, so a reader that checked fields as
  // it went would complain of "limit" first.
  auto bad = Decode(R"({"limit":"a", x})", kApps);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("the arguments aren't JSON this tool reads: ")) << bad.error().message();
  // The JSON library's own exception prefix must not reach the sentence the assistant reads.
  EXPECT_EQ(bad.error().message().find("json.exception"), std::string::npos);

  // The brackets balance and "action" takes any value, so depth is the only ground for refusal.
  // Recursing once for each of the 200000 levels could exhaust the stack.
  const std::string deep = R"({"action":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  auto refused = Decode(deep, kPage);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the arguments aren't JSON this tool reads: nested too deeply");
}

}  // namespace
}  // namespace quillmere::mcp

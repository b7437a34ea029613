#include "features/mcp/result.h"

namespace quillmere::mcp {

std::string Result::Words() const { return content.empty() ? std::string() : content.front(); }

base::Json Result::ToJson() const {
  base::Json items = base::Json::array();
  for (const auto& text : content) items.push_back({{"type", "text"}, {"text", text}});
  base::Json out = {{"content", std::move(items)}};
  if (structured) out["structuredContent"] = *structured;
  if (is_error) out["isError"] = true;
  return out;
}

base::Result<Result> Result::FromJson(const base::Json& value) {
  if (!value.is_object()) return base::Fail("a tool result is a JSON object");
  Result r;
  const auto content = value.find("content");
  if (content != value.end()) {
    if (!content->is_array()) return base::Fail("a tool result's content is a list");
    for (const auto& item : *content) {
      if (!item.is_object()) return base::Fail("a tool result's content holds objects");
      const auto text = item.find("text");
      if (item.value("type", "") != "text" || text == item.end() || !text->is_string()) {
        return base::Fail("a tool result's content holds text items only");
      }
      r.content.push_back(text->get<std::string>());
    }
  }
  if (const auto s = value.find("structuredContent"); s != value.end()) r.structured = *s;
  if (const auto e = value.find("isError"); e != value.end()) {
    if (!e->is_boolean()) return base::Fail("a tool result's isError is true or false");
    r.is_error = e->get<bool>();
  }
  return r;
}

Result OK(const std::string& text, const base::Json& structured) {
  Result r;
  r.content.push_back(text + "\n\n" + base::WriteJson(structured, base::kJsonStandard));
  r.structured = structured;
  return r;
}

Result Fail(const std::string& text) {
  Result r;
  r.content.push_back(text);
  r.is_error = true;
  return r;
}

}  // namespace quillmere::mcp

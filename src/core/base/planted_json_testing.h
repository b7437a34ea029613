#pragma once
// Stored files with every member of theirs planted as each JSON type, for the
// tests of their readers: each value, held by the member itself, in a list of
// objects or in a map of objects that hold it in turn.

#include <string>
#include <vector>

#include "core/base/json.h"

namespace quillmere::base::testing {

inline const std::vector<std::string> kPlantedValues = {R"("yes")", "7", "0.5", "1e300", "-1e300",
                                                        "null",     "[]", "{}", "true"};
inline const std::vector<std::string> kPlantedShapes = {"plain", "list", "map"};

// An object with each key holding the value in the shape (also inside the lists and maps it holds).
inline std::string Planted(const std::vector<std::string>& keys, const std::string& shape, const std::string& v) {
  std::string inner = "{";
  for (size_t i = 0; i < keys.size(); ++i) inner += (i ? "," : "") + JsonString(keys[i]) + ":" + v;
  inner += "}";
  std::string text = "{";
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string held = shape == "plain" ? v : shape == "list" ? "[" + inner + "]" : "{\"a\":" + inner + "}";
    text += (i ? "," : "") + JsonString(keys[i]) + ":" + held;
  }
  return text + "}";
}

// Every shape with every value, as "shape value" and its text.
struct Planting {
  std::string what, shape, value;
};
inline std::vector<Planting> EveryPlanting() {
  std::vector<Planting> all;
  for (const auto& shape : kPlantedShapes) {
    for (const auto& v : kPlantedValues) all.push_back({shape + " " + v, shape, v});
  }
  return all;
}

}  // namespace quillmere::base::testing

#pragma once
// The tool catalog built into the program: everything an assistant learns
// about the tools (names, titles, descriptions, schemas, hints) comes from
// tools.json, and the reduced form that assistants on the internet see.

#include <string>
#include <vector>

#include "core/base/json.h"

namespace quillmere::mcp {

// The tool entries in catalog order, read afresh on every call, so a caller
// may change what it gets without touching any other copy.
std::vector<base::Json> Tools();

// What every assistant is told at initialize.
const std::string& Instructions();

// The catalog for assistants on the internet: every tool but the omitted
// ones, fields dropped and descriptions replaced as the catalog's remote
// rules say, and the instructions with the remote sentence after them.
struct RemoteCatalog {
  std::vector<base::Json> tools;
  std::string instructions;
};
RemoteCatalog RemoteTools();

}  // namespace quillmere::mcp

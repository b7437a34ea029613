# Turns the kit file into a C++ source holding its bytes as one string_view.
# Run with -DIN=<file> -DOUT=<source>.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}"
  "// Generated from ${IN}; do not edit.\n"
  "#include <string_view>\n"
  "namespace quillmere::deckview {\n"
  "namespace { const unsigned char kData[] = {${bytes}}; }\n"
  "extern const std::string_view kDeckKitJson;\n"
  "const std::string_view kDeckKitJson(reinterpret_cast<const char*>(kData), sizeof kData);\n"
  "}  // namespace quillmere::deckview\n")

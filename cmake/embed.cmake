# Turns a file into a C++ source holding its bytes as one string_view, so a
# document the program needs (a catalog, a kit) is part of the binary.
# Run with -DIN=<file> -DOUT=<source> -DNAMESPACE=<ns> -DNAME=<variable>.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}"
  "// Generated from ${IN}; do not edit.\n"
  "#include <string_view>\n"
  "namespace ${NAMESPACE} {\n"
  "namespace { const unsigned char kData[] = {${bytes}}; }\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME}(reinterpret_cast<const char*>(kData), sizeof kData);\n"
  "}  // namespace ${NAMESPACE}\n")

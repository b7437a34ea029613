// The notices against the program as built: every shared library it loads,
// when it starts (ldd) or later by name (dlopen's names in its text), is one
// of the parts the notices list.

#include <cstdio>
#include <map>
#include <cctype>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/base/files.h"

namespace {

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// "libavcodec.so.59" and "libavcodec.so.%d" are "avcodec".
std::string Stem(const std::string& soname) {
  std::string s = soname.substr(3);
  return s.substr(0, s.find(".so"));
}

// The C library, the loader and the sanitizers' runtimes come with the system
// (or the test build), not with the program.
bool System(const std::string& stem) {
  static const std::set<std::string> kSystem = {"c", "m", "dl", "rt", "pthread", "resolv", "asan", "ubsan", "lsan",
                                                "tsan", "util", "anl", "nsl"};
  return kSystem.contains(stem) || stem.starts_with("ld-linux") || stem.starts_with("linux-vdso");
}

TEST(Licences, NameEveryLibraryTheProgramLoads) {
  const std::string program = QM_PROGRAM;
  std::map<std::string, std::string> parts;  // library stem → part name
  const auto listed = quillmere::base::ReadFile(QM_NOTICE_LIBS);
  ASSERT_TRUE(listed);
  for (size_t at = 0; at < listed->size();) {
    const size_t end = listed->find('\n', at);
    const std::string line = listed->substr(at, end - at);
    at = end == std::string::npos ? listed->size() : end + 1;
    const size_t space = line.find(' ');
    if (space != std::string::npos) parts[line.substr(0, space)] = line.substr(space + 1);
  }
  const std::string notices = Output("'" + program + "' licences");
  ASSERT_EQ(notices.rfind("Quillmere for Linux: open-source notices\n", 0), 0u);
  for (const auto& [stem, name] : parts) EXPECT_NE(notices.find("- " + name), std::string::npos) << name;

  std::set<std::string> loaded;
  const std::string ldd = Output("ldd '" + program + "'");
  ASSERT_NE(ldd.find("libc.so"), std::string::npos) << ldd;
  const auto binary = quillmere::base::ReadFile(program);
  ASSERT_TRUE(binary);
  for (const std::string* text : {&ldd, &*binary}) {
    for (size_t at = text->find(".so"); at != std::string::npos; at = text->find(".so", at + 3)) {
      size_t from = at;
      while (from > 0 && (std::isalnum(static_cast<unsigned char>((*text)[from - 1])) || (*text)[from - 1] == '_' ||
                          (*text)[from - 1] == '+' || (*text)[from - 1] == '-' || (*text)[from - 1] == '.')) {
        --from;
      }
      const std::string name = text->substr(from, at - from + 3);
      if (name.starts_with("lib") && name.size() > 6) loaded.insert(Stem(name));
    }
  }
  // What dlopen loads, the program names: the sound and video libraries at least.
  EXPECT_TRUE(loaded.contains("avcodec"));
  EXPECT_TRUE(loaded.contains("gnutls"));
  for (const std::string& stem : loaded) {
    if (System(stem)) continue;
    EXPECT_TRUE(parts.contains(stem)) << "lib" << stem << " is loaded by the program but not in the notices";
  }
}

// Each part's licence is its own package's: named in its line, and its text among the numbered ones. Boost's is a
// licence paragraph of a real Boost package's file, not the packaging notes of the metapackage that pulls it in.
TEST(Licences, EachPartHasItsOwnLicence) {
  const std::string notices = Output("'" + std::string(QM_PROGRAM) + "' licences");
  const struct {
    std::string part, licence, words;
  } cases[] = {
      {"Boost", "BSL-1.0", "Boost Software License - Version 1.0"},
      {"zlib", "Zlib", "This software is provided 'as-is'"},
      {"JSON for Modern C++", "Expat", "Permission is hereby granted"},
  };
  for (const auto& c : cases) {
    const size_t at = notices.find("\n- " + c.part + " ");
    ASSERT_NE(at, std::string::npos) << c.part;
    const std::string line = notices.substr(at + 1, notices.find('\n', at + 1) - at - 1);
    const size_t mark = line.find(": licence [");
    ASSERT_NE(mark, std::string::npos) << line;
    const std::string number = line.substr(mark + 11, line.find(']', mark) - mark - 11);
    EXPECT_NE(line.find("] (" + c.licence + ")"), std::string::npos) << line;
    const size_t text = notices.find("\n[" + number + "] " + c.part + ": ");
    ASSERT_NE(text, std::string::npos) << line;
    const size_t next = notices.find("\n[" + std::to_string(std::stoi(number) + 1) + "] ", text);
    EXPECT_NE(notices.substr(text, next - text).find(c.words), std::string::npos) << c.part;
  }
  EXPECT_EQ(notices.find("does not contain the actual Boost distribution"), std::string::npos);
}

}  // namespace

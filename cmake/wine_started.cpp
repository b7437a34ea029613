// Linked into every Windows test program. Its constructor runs before any
// other code of the program and writes the file named by QM_WINE_STARTED,
// which tells scripts/windows/wine-start.sh that wine did start the program:
// a run without that file never reached the program's own code.
#include <cstdio>
#include <cstdlib>

namespace {

struct Started {
  Started() {
    const char* path = std::getenv("QM_WINE_STARTED");
    if (path == nullptr || *path == '\0') return;
    if (std::FILE* file = std::fopen(path, "w")) {
      std::fputs("started\n", file);
      std::fclose(file);
    }
    // The programs a test starts are not the one started here.
    _putenv("QM_WINE_STARTED=");
  }
};

__attribute__((init_priority(101))) Started started;

}  // namespace

// The other half of cmake/lazy_library.cmake: a library whose calls go through
// stubs is opened at the first call, and every stub then goes straight to it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace {

// The stubs' table of one library, as the generated assembly lays it out.
struct LazyLibrary {
  const char* soname;
  unsigned long count;
  void** slots;              // where each stub jumps; the resolver's entry until opened
  const char* const* names;  // each stub's symbol
};

[[noreturn]] void Missing(const LazyLibrary& lib, const std::string& why) {
  // As the loader says it when a linked library is missing: the program cannot go on.
  std::fprintf(stderr, "quillmere-host: error while loading shared libraries: %s: %s\n", lib.soname, why.c_str());
  std::fflush(stderr);
  _exit(127);
}

}  // namespace

extern "C" void* qm_lazy_resolve(LazyLibrary* lib, unsigned long index) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  // Kept open for the life of the process, like a linked library.
  static_assert(sizeof(void*) == 8);
  void* handle = dlopen(lib->soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    Missing(*lib, why != nullptr ? why : "it could not be opened");
  }
  std::string missing;
  for (unsigned long i = 0; i < lib->count; ++i) {
    void* sym = dlsym(handle, lib->names[i]);
    if (sym == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(lib->names[i]);
    else __atomic_store_n(&lib->slots[i], sym, __ATOMIC_RELEASE);
  }
  if (!missing.empty()) Missing(*lib, "it lacks " + missing);
  return lib->slots[index];
}

/*
 * Opens three shared libraries at run time and fills one table of function pointers from them,
 * keeping the first outcome, good or bad, for every later caller.
 */
#include "platform/linux/vscreen/libav_linux.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "core/base/format.h"

namespace quillmere::vscreen {
namespace {

base::Result<void*> Open(const std::string& name) {
  // Kept open for the life of the process, like a linked library.
  if (void* lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return lib;
  // Reading dlerror clears it, so the one result is kept for both the null test and the message.
  const char* why = dlerror();
  return base::Failf("video encoding needs %s: %s", name, why != nullptr ? why : "it could not be opened");
}

base::Result<Libav> Load() {
  // The major comes from the headers compiled in, so struct layouts match the library: 58 asks for
  // libavutil.so.58.
  auto util = Open(base::Sprintf("libavutil.so.%d", LIBAVUTIL_VERSION_MAJOR));
  if (!util) return base::Fail(util.error());
  auto codec = Open(base::Sprintf("libavcodec.so.%d", LIBAVCODEC_VERSION_MAJOR));
  if (!codec) return base::Fail(codec.error());
  auto scale = Open(base::Sprintf("libswscale.so.%d", LIBSWSCALE_VERSION_MAJOR));
  if (!scale) return base::Fail(scale.error());
  Libav av;
  std::string missing;
  // A name found nowhere leaves its field null and joins the list, so one error names them all.
  auto take = [&](auto& field, const char* name) {
    void* sym = dlsym(*codec, name);
    if (sym == nullptr) sym = dlsym(*util, name);
    if (sym == nullptr) sym = dlsym(*scale, name);
    if (sym == nullptr) missing += missing.empty() ? name : std::string(", ") + name;
    field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(sym);
  };
#define QM_LIBAV_TAKE(name) take(av.name, #name);
  QM_LIBAV_CALLS(QM_LIBAV_TAKE)
#undef QM_LIBAV_TAKE
  if (!missing.empty()) return base::Failf("video encoding: the installed libraries lack %s", missing);
  return av;
}

}  // namespace

base::Result<const Libav*> LoadLibav() {
  // A failure is kept too: libraries installed later are seen only after a restart.
  static const base::Result<Libav> loaded = Load();
  if (!loaded) return base::Fail(loaded.error());
  return &*loaded;
}

}  // namespace quillmere::vscreen

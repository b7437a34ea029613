#include "platform/windows/winwords/words.h"

namespace quillmere::winwords {

// Outside Windows only QUILLMERE_LANG chooses.
unsigned InterfaceLanguage() { return 0; }

}  // namespace quillmere::winwords

#pragma once
// Media Foundation of this Windows (Windows builds only).

#include "platform/windows/winscreen/transform.h"

namespace quillmere::winscreen {

Media& WindowsMediaFoundation();

}  // namespace quillmere::winscreen

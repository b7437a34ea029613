#pragma once
// Entry points of the fuzz targets; the tests call them too, so that the
// tricky inputs run under the sanitizers of the ordinary build.

#include <cstddef>
#include <cstdint>

namespace quillmere::wire {

int FuzzClientHello(const uint8_t* data, size_t size);
int FuzzRecordOpen(const uint8_t* data, size_t size);
int FuzzReadFrame(const uint8_t* data, size_t size);

}  // namespace quillmere::wire

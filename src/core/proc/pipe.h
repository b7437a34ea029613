#pragma once
// Anonymous pipes for talking to a started program over its standard streams.

#include <cstddef>
#include <string_view>

#include "core/base/error.h"
#include "core/proc/proc.h"

namespace quillmere::proc {

// Both ends belong to this process and are not inherited; StartGroup hands a
// copy of one end to the program.
struct Pipe {
  NativeHandle read = kNullDevice;
  NativeHandle write = kNullDevice;
};

base::Result<Pipe> MakePipe();
// Up to n bytes; 0 at the end of the stream.
base::Result<size_t> ReadSome(NativeHandle h, char* out, size_t n);
base::Status WriteAll(NativeHandle h, std::string_view data);
void CloseHandle(NativeHandle& h);

}  // namespace quillmere::proc

// Fuzz target: any datagram that reaches the viewer's mDNS browse.

#include "viewer/dns.h"

#ifdef QM_FUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quillmere::viewer::dns::FuzzParse(data, size);
}
#endif

#include "core/base/files.h"
#include "host/machine.h"

namespace quillmere::host {

std::string Model() {
  // The firmware's tables as the kernel shows them.
  const auto vendor = base::ReadFile("/sys/class/dmi/id/sys_vendor");
  const auto product = base::ReadFile("/sys/class/dmi/id/product_name");
  return ModelName(vendor.value_or(""), product.value_or(""), "Linux PC");
}

}  // namespace quillmere::host

#include "platform/windows/winsvc/args.h"

#include <charconv>

namespace quillmere::winsvc {

base::Result<StartedArgs> Started(std::span<const std::string> words) {
  StartedArgs out;
  for (const std::string& w : words) {
    const size_t eq = w.find('=');
    if (!w.starts_with("--") || eq == std::string::npos) {
      out.words.push_back(w);
      continue;
    }
    const std::string_view value = std::string_view(w).substr(eq + 1);
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
      const char* why = ec == std::errc::result_out_of_range ? "is out of range" : "is not a decimal number";
      return base::Fail(w + ": \"" + std::string(value) + "\" " + why);
    }
    out.handles[w.substr(2, eq - 2)] = v;
  }
  if (out.Handle("parent") == 0 || out.Handle("stop") == 0) return base::Fail(std::string(kNotByHand));
  return out;
}

base::Status HasWorkerPipes(const StartedArgs& args) {
  if (args.Handle("in") == 0 || args.Handle("out") == 0) return base::Fail(std::string(kWorkerNotByHand));
  return base::Ok();
}

}  // namespace quillmere::winsvc

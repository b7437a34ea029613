#include "platform/windows/winui/view.h"

#include <cmath>

#include "core/base/utf8.h"

namespace quillmere::winui {

View MakeView(const Words& w, const std::string& name, const State& s, base::Time now) {
  View v;
  v.status = StatusText(w, name, s);
  v.code = !s.setup_code.empty() ? s.setup_code : s.pairing_open ? s.code : "";
  v.hint = PairingHint(w, s, now);
  v.new_code_button = std::string(!s.setup_code.empty() ? w.use_qr_code : s.pairing_open ? w.new_code : w.show_code);
  v.pause_button = std::string(s.paused ? w.resume : w.pause);
  if (s.pairing_open && s.setup_code.empty()) v.qr_link = s.link;
  for (const Phone& p : s.phones) v.phone_lines.push_back(PhoneLine(w, p, s.linked, now));
  if (v.phone_lines.empty()) v.phone_lines.emplace_back(w.no_phones);
  v.continues_head = ContinuesHead(w, s);
  for (const Continue& c : s.continues) v.continue_lines.push_back(ContinueLine(w, now, c));
  if (v.continue_lines.empty()) v.continue_lines.emplace_back(w.no_continues);
  v.checks = {s.anywhere, s.start_at_sign_in, s.stay_awake, s.awake_on_battery, s.auto_update};
  return v;
}

std::vector<MenuItem> TrayMenu(const Words& w, const State& s) {
  return {{1, std::string(w.menu_open)},
          {2, std::string(w.menu_show_code)},
          {0, ""},
          {3, std::string(s.paused ? w.menu_resume : w.menu_pause)},
          {0, ""},
          {4, std::string(w.menu_quit)}};
}

std::optional<Phone> ForgetTarget(const State& shown, int selected) {
  if (selected < 0 || size_t(selected) >= shown.phones.size()) return std::nullopt;
  return shown.phones[size_t(selected)];
}

std::optional<Continue> CancelTarget(const State& shown, int selected) {
  if (shown.continues.size() == 1) return shown.continues.front();
  if (selected < 0 || size_t(selected) >= shown.continues.size()) return std::nullopt;
  return shown.continues[size_t(selected)];
}

int Scaled(int units, unsigned dpi) {
  if (dpi == 0) dpi = 96;
  return int(std::lround(double(units) * dpi / 96.0));
}

QrPlacement PlaceQr(int modules, unsigned dpi) {
  const int left = Scaled(kQrLeft, dpi), top = Scaled(kQrTop, dpi);
  const int box = Scaled(kQrRight, dpi) - left;
  QrPlacement p;
  p.module = std::max(1, box / (modules + 4));
  const int offset = (box - modules * p.module) / 2;
  p.x = left + offset;
  p.y = top + offset;
  return p;
}

std::optional<std::span<const uint8_t>> PickIcon(std::span<const uint8_t> ico, int size) {
  auto u16 = [&](size_t at) { return uint32_t(ico[at]) | uint32_t(ico[at + 1]) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (ico.size() < 6 || u16(2) != 1) return std::nullopt;
  const size_t count = u16(4);
  std::optional<std::span<const uint8_t>> best, largest;
  int best_w = 0, largest_w = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t e = 6 + 16 * i;
    if (e + 16 > ico.size()) return std::nullopt;
    const int width = ico[e] == 0 ? 256 : ico[e];
    const uint64_t length = u32(e + 8), start = u32(e + 12);
    if (length == 0 || start + length > ico.size()) return std::nullopt;
    const auto image = ico.subspan(size_t(start), size_t(length));
    if (width >= size && (!best || width < best_w)) best = image, best_w = width;
    if (!largest || width > largest_w) largest = image, largest_w = width;
  }
  return best ? best : largest;
}

std::u16string Utf16z(std::string_view text) {
  std::u16string out;
  while (!text.empty()) {
    auto [r, n] = base::DecodeRune(text);
    text.remove_prefix(n);
    if (r == 0) continue;
    if (r < 0) r = 0xFFFD;
    if (r >= 0x10000) {
      r -= 0x10000;
      out += char16_t(0xD800 + (r >> 10));
      out += char16_t(0xDC00 + (r & 0x3FF));
    } else {
      out += char16_t(r);
    }
  }
  out += u'\0';
  return out;
}

std::string FromUtf16(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t r = text[i];
    if (r >= 0xD800 && r < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      r = 0x10000 + ((r - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (r >= 0xD800 && r < 0xE000) {
      r = 0xFFFD;
    }
    out += base::EncodeRune(r);
  }
  return out;
}

void Put(std::span<char16_t> array, std::string_view text) {
  if (array.empty()) return;
  const std::u16string u = Utf16z(text);
  const size_t n = std::min(u.size(), array.size());
  std::copy_n(u.begin(), n, array.begin());
  array[n - 1] = u'\0';
}

}  // namespace quillmere::winui

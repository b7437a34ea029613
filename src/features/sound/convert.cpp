#include "features/sound/convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillmere::sound {

bool Silent(std::span<const uint8_t> chunk) {
  for (size_t i = 0; i + 1 < chunk.size(); i += 2) {
    const auto v = static_cast<int16_t>(chunk[i] | chunk[i + 1] << 8);
    if (v < -kQuiet || v > kQuiet) return false;
  }
  return true;
}

namespace {

void Put(double v, std::vector<uint8_t>& out) {
  const double scaled = std::round(v * 32767.0);  // halves away from zero
  const auto s = static_cast<int16_t>(std::clamp(scaled, -32768.0, 32767.0));
  const auto u = static_cast<uint16_t>(s);
  out.push_back(static_cast<uint8_t>(u & 0xFF));
  out.push_back(static_cast<uint8_t>(u >> 8));
}

}  // namespace

Converter::Converter(Format in, int out_rate)
    : in_(in),
      out_rate_(out_rate),
      frame_bytes_(static_cast<size_t>(in.channels) * static_cast<size_t>(in.bits) / 8),
      step_(static_cast<double>(in.rate) / out_rate) {}

double Converter::Sample(const uint8_t* p) const {
  if (in_.is_float) {
    float f;
    std::memcpy(&f, p, sizeof f);  // the sound system's floats are the machine's
    return f;
  }
  switch (in_.bits) {
    case 16:
      return static_cast<int16_t>(p[0] | p[1] << 8) * 0x1p-15;
    case 24: {
      int32_t v = p[0] | p[1] << 8 | p[2] << 16;
      if (v & 0x800000) v -= 0x1000000;
      return v * 0x1p-23;
    }
    default: {
      const uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
      return static_cast<int32_t>(u) * 0x1p-31;
    }
  }
}

Converter::Frame Converter::Read(const uint8_t* p) const {
  Frame f;
  f.l = Sample(p);
  f.r = in_.channels > 1 ? Sample(p + in_.bits / 8) : f.l;
  return f;
}

void Converter::Convert(std::span<const uint8_t> packet, std::vector<uint8_t>& out) {
  if (frame_bytes_ == 0) return;
  const size_t n = packet.size() / frame_bytes_;
  if (n == 0) return;
  const uint8_t* base = packet.data();
  if (in_.rate == out_rate_) {
    for (size_t i = 0; i < n; ++i) {
      const Frame f = Read(base + i * frame_bytes_);
      Put(f.l, out);
      Put(f.r, out);
    }
    return;
  }
  if (!primed_) {
    prev_ = Read(base);
    primed_ = true;
    pos_ = 0;
  }
  const auto frames = static_cast<double>(n);
  while (pos_ < frames) {
    const auto c = static_cast<size_t>(pos_);
    const Frame a = Read(base + c * frame_bytes_);
    const Frame b = c == 0 ? prev_ : Read(base + (c - 1) * frame_bytes_);
    const double t = pos_ - static_cast<double>(c);
    Put(b.l + (a.l - b.l) * t, out);
    Put(b.r + (a.r - b.r) * t, out);
    pos_ += step_;
  }
  pos_ -= frames;
  prev_ = Read(base + (n - 1) * frame_bytes_);
}

void Chunker::Packet(std::span<const uint8_t> packet, bool silent, base::Clock::time_point at,
                     const Deliver& deliver) {
  if (silent) {
    pending_.clear();
    return;
  }
  conv_.Convert(packet, pending_);
  size_t from = 0;
  for (; pending_.size() - from >= kChunkBytes; from += kChunkBytes) {
    const std::span<const uint8_t> chunk(pending_.data() + from, kChunkBytes);
    if (!Silent(chunk)) deliver(chunk, at);
  }
  if (from > 0) pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(from));
}

}  // namespace quillmere::sound

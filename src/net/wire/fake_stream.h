#pragma once
// A byte stream in memory for tests and fuzzing: reads come from a fixed
// input (in pieces of at most `piece` bytes, to exercise short reads) and
// writes are collected.

#include <algorithm>
#include <cstring>

#include "net/wire/framer.h"

namespace quillmere::wire {

class FakeStream final : public Stream {
 public:
  explicit FakeStream(std::span<const uint8_t> input, size_t piece = SIZE_MAX)
      : input_(input.begin(), input.end()), piece_(piece == 0 ? 1 : piece) {}

  base::Result<size_t> Read(std::span<uint8_t> out) override {
    ++reads_;
    if (closed_) return base::Fail(base::ErrClosed());
    if (at_ == input_.size()) return base::Fail(ErrEndOfStream());
    const size_t n = std::min({out.size(), input_.size() - at_, piece_});
    std::memcpy(out.data(), input_.data() + at_, n);
    at_ += n;
    return n;
  }
  base::Status Write(std::initializer_list<std::span<const uint8_t>> parts) override {
    if (closed_) return base::Fail(base::ErrClosed());
    ++writes_;
    for (auto p : parts) written_.insert(written_.end(), p.begin(), p.end());
    return base::Ok();
  }
  base::Status Close() override {
    closed_ = true;
    return base::Ok();
  }

  size_t consumed() const { return at_; }
  int reads() const { return reads_; }
  int writes() const { return writes_; }
  const Bytes& written() const { return written_; }

 private:
  Bytes input_;
  size_t piece_;
  size_t at_ = 0;
  int reads_ = 0;
  int writes_ = 0;
  bool closed_ = false;
  Bytes written_;
};

}  // namespace quillmere::wire

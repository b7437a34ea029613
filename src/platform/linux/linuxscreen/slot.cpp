/*
 * Moves each stream buffer from pending_ to last_ and then back through give_back_, all under mu.
 * Deliver fills pending_, TakeLocked moves it to last_ and sets reading_, and DoneLocked clears
 * that and wakes a Remove or Detach waiting to copy the picture out.
 */
#include "platform/linux/linuxscreen/slot.h"


namespace quillmere::linuxscreen {

void Slot::SetGiveBack(std::function<void(Buffer)> give_back) {
  std::lock_guard lock(mu);
  give_back_ = std::move(give_back);
}

void Slot::Deliver(Buffer b, const Picture& p) {
  std::lock_guard lock(mu);
  if (pending_buffer_ != nullptr) {
    ++counts.replaced;
    if (give_back_) give_back_(pending_buffer_);
  }
  pending_ = p;
  pending_buffer_ = b;
  ++counts.delivered;
  cv.notify_all();
}

void Slot::Pass(Buffer b) {
  std::lock_guard lock(mu);
  if (give_back_) give_back_(b);
}

void Slot::Remove(Buffer b) {
  std::unique_lock lock(mu);
  if (b == nullptr) return;
  if (pending_buffer_ == b) {
    pending_ = {};
    pending_buffer_ = nullptr;
  }
  if (last_.buffer == b) {
    // The wait releases mu, which the encoder's thread needs to reach DoneLocked.
    cv.wait(lock, [&] { return !reading_; });
    CopyLastLocked();
  }
}

void Slot::Detach() {
  std::unique_lock lock(mu);
  pending_ = {};
  pending_buffer_ = nullptr;
  cv.wait(lock, [&] { return !reading_; });
  CopyLastLocked();
  give_back_ = nullptr;
}

// Copies stride × h bytes, 16 for a 2 × 2 picture of stride 8. The null buffer then tells
// TakeLocked there is nothing to give back.
void Slot::CopyLastLocked() {
  if (last_.buffer == nullptr) return;
  const size_t bytes = size_t(last_.pic.stride) * size_t(last_.pic.h);
  last_.copy.assign(last_.pic.data, last_.pic.data + bytes);
  last_.pic.data = last_.copy.data();
  last_.buffer = nullptr;
}

std::optional<Picture> Slot::TakeLocked(bool& again) {
  if (pending_buffer_ != nullptr) {
    if (last_.buffer != nullptr && give_back_) give_back_(last_.buffer);
    last_.pic = pending_;
    last_.buffer = pending_buffer_;
    // Swapping frees the old copy's memory, which clear() would keep. last_.pic no longer points
    // into it by now.
    std::vector<uint8_t>().swap(last_.copy);
    pending_ = {};
    pending_buffer_ = nullptr;
    ++counts.encoded;
    again = false;
  } else if (last_.pic.data != nullptr) {
    again = true;
  } else {
    return std::nullopt;
  }
  reading_ = true;
  return last_.pic;
}

void Slot::DoneLocked() {
  reading_ = false;
  cv.notify_all();
}

}  // namespace quillmere::linuxscreen

#pragma once
// The host's idea of where the pointer is on the shown display: moved by the
// phone's input, corrected by a screen that reports its real pointer, and
// read by the cursor task, the picture and the statistics.

#include <functional>
#include <mutex>

namespace quillmere::host {

class PointerModel {
 public:
  struct Point {
    double x = 0, y = 0;
  };
  struct Normal {
    bool visible = true;
    float x = 0.5f, y = 0.5f;
  };

  // Clamped into the display; returns the stored position.
  Point To(double x, double y);
  void By(double dx, double dy);
  Point At();
  Point Size();
  // The shown display's new size; the position is clamped into it.
  void Resize(int w, int h);
  // A report of the screen's real pointer: outside the display it only marks the pointer as away.
  void Seen(double x, double y, bool visible);
  int64_t Reports();
  bool IsAway();
  // Visibility and the position as fractions of the display (the centre when it has no size).
  Normal Normalized();

  // Called after each change, without the model's lock; set before any use.
  void OnMove(std::function<void()> moved) { moved_ = std::move(moved); }
  // Tells of a change as if one had happened.
  void Wake();

 private:
  Point ClampLocked(double x, double y) const;

  std::function<void()> moved_;
  std::mutex mu_;
  double x_ = 0, y_ = 0;
  double w_ = 0, h_ = 0;
  bool hidden_ = false;
  bool away_ = false;
  int64_t said_ = 0;
};

}  // namespace quillmere::host

#pragma once
// BGRA pictures into NV12 (limited range, BT.709) on the processor, at full
// size or reduced by a power of two, in bands that run at once; and the
// pointer blended into an NV12 picture.

#include <cstdint>
#include <functional>
#include <span>

#include "platform/windows/winscreen/pointer.h"

namespace quillmere::winscreen {

// Fills nv12 (w × h × 3 / 2 bytes, w and h even) from the BGRA rows of src,
// stride bytes apart, each output pixel the mean of a shrink × shrink block
// (shrink a power of two). processors 0: as many as the machine has.
void ShrinkToNV12(std::span<uint8_t> nv12, const uint8_t* src, int w, int h, int stride, int shrink,
                  int processors = 0);

// How many bands rows are split into on this machine: the processors, at
// most 8 and at most one band per 128 rows.
int BandCount(int rows, int processors);
// Runs fn(from, to) over [0, rows) in bands that start on even rows, each on
// a task of its own; returns when all are done.
void Bands(int rows, const std::function<void(int from, int to)>& fn, int processors = 0);

// Blends the pointer picture with its top-left corner at (left, top) output
// pixels into the NV12 picture, sampling the picture every shrink pixels.
void DrawPointer(std::span<uint8_t> nv12, int w, int h, const PointerImage* picture, int left, int top, int shrink);

}  // namespace quillmere::winscreen

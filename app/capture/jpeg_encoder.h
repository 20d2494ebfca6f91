#pragma once

#include <vector>

#include "app/capture/frame.h"

namespace pelvar::capture {

enum class JpegColour { kColour, kGrey };

inline constexpr int kJpegQuality = 90;

// Encodes `frame` into a baseline JFIF file in memory through libjpeg-turbo:
// jpeg_set_defaults, then jpeg_set_quality(90, force baseline), nothing else.
// kColour gives three components (YCbCr, chrominance 2 x 2 subsampled), kGrey
// one component of GreySample values. Rows go top to bottom: colour rows one
// per call as they are; grey samples eight rows a call as raw data, which
// gives the same file as grey scanlines would, with less copying.
// Throws std::runtime_error with libjpeg's message when encoding fails.
std::vector<unsigned char> EncodeJpeg(const FrameView& frame, JpegColour colour);

}  // namespace pelvar::capture

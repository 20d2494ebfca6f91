#pragma once

// Reading JPEG files back in tests: libjpeg's decoder and a marker walk.

#include <cstdint>
#include <string>
#include <vector>

namespace pelvar::test {

struct DecodedImage {
  int width = 0;
  int height = 0;
  int components = 0;  // 3: red, green, blue; 1: grey
  std::vector<std::uint8_t> samples;

  std::uint8_t At(int x, int y, int component) const {
    return samples[(static_cast<std::size_t>(y) * width + x) * components + component];
  }
  // The mean of each component over the rectangle, rounded.
  std::vector<int> Mean(int x, int y, int width, int height) const;
};

// Decodes with libjpeg; throws std::runtime_error with libjpeg's message.
DecodedImage DecodeJpeg(const std::string& bytes);

// One marker segment before the entropy-coded data.
struct Segment {
  std::uint8_t marker = 0;            // the byte after 0xFF
  std::vector<std::uint8_t> payload;  // without the length field
};

// The markers of a JPEG file: SOI is not listed; SOS is the last segment.
// `markers_after_scan` gets every marker found in or after the entropy-coded
// data (restart markers, EOI). Throws std::runtime_error on a broken file.
std::vector<Segment> ParseSegments(const std::string& bytes, std::vector<std::uint8_t>& markers_after_scan);

// Encodes rows of samples with libjpeg's defaults at quality 90, one
// scanline a call: three-byte RGB (components 3) or grey (components 1). The
// straightforward way, to compare the capture's encoder with.
std::string EncodeReference(const std::vector<std::uint8_t>& samples, int width, int height, int components);

// Checks (with EXPECT_*) that `bytes` is a frame file as the capture writes
// it: SOI, APP0 JFIF 1.01 with density 1:1 and no unit, the quality-90 tables
// of the JPEG standard (one DQT and two DHT for grey, two and four for
// colour), SOF0 with the given size and sampling 2x2/1x1/1x1 (grey: one
// component), one interleaved SOS, no other segment, no restart marker, EOI.
void ExpectFrameFile(const std::string& bytes, int width, int height, bool grey);

}  // namespace pelvar::test

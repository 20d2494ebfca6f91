/*
 * Gives the capture tests their own view of JPEG files. DecodeJpeg turns a file into packed rows
 * of samples through libjpeg, and EncodeReference builds a file the plain libjpeg way at quality
 * 90. ParseSegments splits a file into its marker segments so that ExpectFrameFile can check each
 * header byte. Both libjpeg paths install JumpBack as the error exit and run the library inside a
 * small setjmp function. They then destroy the libjpeg object whatever the outcome and turn a
 * failure into std::runtime_error carrying libjpeg's message.
 */
#include "tests/capture/jpeg_probe.h"

#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pelvar::test {

namespace {

// Errors jump back to the setjmp in the function that runs libjpeg; those
// frames hold only trivially destructible locals.
struct ErrorJump {
  // Must stay the first member: libjpeg is handed &manager, and JumpBack casts that pointer back
  // to the whole ErrorJump.
  jpeg_error_mgr manager;
  // Set by setjmp in Decode or Encode before any libjpeg call that may fail; JumpBack returns
  // there.
  std::jmp_buf jump;
  // Holds libjpeg's formatted text after a failure; the callers read it after the libjpeg object
  // is destroyed, since it lives here and not in the object.
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's standard error_exit, which would end the process: it formats the message into
// the ErrorJump and makes setjmp return 1, so libjpeg never resumes after the error.
void JumpBack(j_common_ptr info) {
  auto* error = reinterpret_cast<ErrorJump*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

// Returns false when libjpeg reported an error and true after every scanline is read; the caller
// destroys `info` either way. Samples are packed row by row with no padding, `components` bytes
// per pixel: in a 17 x 9 colour image, scanline 3 starts at 3 * 17 * 3 = 153.
bool Decode(jpeg_decompress_struct* info, const std::string& bytes, DecodedImage& image, ErrorJump* error) {
  // A nonzero result means JumpBack jumped here from inside a libjpeg call.
  if (setjmp(error->jump) != 0) return false;
  jpeg_create_decompress(info);
  jpeg_mem_src(info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(info, TRUE);
  jpeg_start_decompress(info);
  // Output sizes are known only after jpeg_start_decompress, so the buffer is sized here and not
  // before.
  image.width = static_cast<int>(info->output_width);
  image.height = static_cast<int>(info->output_height);
  image.components = info->output_components;
  image.samples.resize(static_cast<std::size_t>(image.width) * image.height * image.components);
  while (info->output_scanline < info->output_height) {
    JSAMPROW row = &image.samples[static_cast<std::size_t>(info->output_scanline) * image.width * image.components];
    // One row per call, written straight into its place in the samples.
    jpeg_read_scanlines(info, &row, 1);
  }
  jpeg_finish_decompress(info);
  return true;
}

// Works like Decode: false on a libjpeg error, true once every row of `samples` has been
// compressed into the buffer that jpeg_mem_dest allocates and reports through *out and *size.
bool Encode(jpeg_compress_struct* info, const std::vector<std::uint8_t>& samples, int width, int height, int components,
            unsigned char** out, unsigned long* size, ErrorJump* error) {
  if (setjmp(error->jump) != 0) return false;
  jpeg_create_compress(info);
  jpeg_mem_dest(info, out, size);
  info->image_width = static_cast<JDIMENSION>(width);
  info->image_height = static_cast<JDIMENSION>(height);
  info->input_components = components;
  // The colour space must be set before jpeg_set_defaults, which chooses the file's colour space
  // and tables from it; any component count other than 1 is taken as RGB.
  info->in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(info);
  // TRUE keeps every quantisation entry within 1 to 255, the same range ScaledForQuality90 clamps
  // to.
  jpeg_set_quality(info, 90, TRUE);
  jpeg_start_compress(info, TRUE);
  while (info->next_scanline < info->image_height) {
    // libjpeg's row type is not const, but jpeg_write_scanlines only reads input rows.
    JSAMPROW row = const_cast<JSAMPROW>(&samples[static_cast<std::size_t>(info->next_scanline) * width * components]);
    jpeg_write_scanlines(info, &row, 1);
  }
  jpeg_finish_compress(info);
  return true;
}

}  // namespace

// Sums each component over columns x to x + w - 1 and rows y to y + h - 1 in 64-bit sums, then
// divides with rounding half up: a sum of 5 over 2 pixels gives (5 + 1) / 2 = 3. The rectangle
// must lie inside the image, because At does no bounds check.
std::vector<int> DecodedImage::Mean(int x, int y, int w, int h) const {
  std::vector<long long> sums(static_cast<std::size_t>(components), 0);
  for (int row = y; row < y + h; ++row) {
    for (int column = x; column < x + w; ++column) {
      for (int c = 0; c < components; ++c) sums[static_cast<std::size_t>(c)] += At(column, row, c);
    }
  }
  std::vector<int> means;
  const long long count = static_cast<long long>(w) * h;
  for (long long sum : sums) means.push_back(static_cast<int>((sum + count / 2) / count));
  return means;
}

// The libjpeg object is destroyed before the throw, on success and failure alike, so no libjpeg
// state outlives the call.
DecodedImage DecodeJpeg(const std::string& bytes) {
  jpeg_decompress_struct info{};
  ErrorJump error{};
  // jpeg_std_error fills in the standard handlers; only error_exit is swapped afterwards, so
  // warnings keep libjpeg's default handling.
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JumpBack;
  DecodedImage image;
  const bool ok = Decode(&info, bytes, image, &error);
  jpeg_destroy_decompress(&info);
  if (!ok) throw std::runtime_error(std::string("cannot decode the JPEG file: ") + error.message);
  return image;
}

// Reads each marker segment from just after SOI through SOS. Each segment is 0xFF, a marker byte
// and a big-endian length that counts its own two bytes but not the marker. Example: APP0 at
// offset 2 with length 16 has its payload in bytes 6 to 17 (14 bytes), and the next segment starts
// at 20. Markers inside the entropy-coded data are only collected, not parsed.
std::vector<Segment> ParseSegments(const std::string& text, std::vector<std::uint8_t>& markers_after_scan) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  if (size < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) throw std::runtime_error("no SOI at the start");
  std::vector<Segment> segments;
  std::size_t at = 2;
  while (true) {
    // at + 4 > size also stops a marker or length field that is cut off by the end of the file.
    if (at + 4 > size || bytes[at] != 0xFF) throw std::runtime_error("a segment does not start with 0xFF");
    Segment segment;
    segment.marker = bytes[at + 1];
    const std::size_t length = (static_cast<std::size_t>(bytes[at + 2]) << 8) | bytes[at + 3];
    // A length under 2 could not hold its own field and would make the payload range run
    // backwards.
    if (length < 2 || at + 2 + length > size) throw std::runtime_error("a segment runs past the end");
    segment.payload.assign(bytes + at + 4, bytes + at + 2 + length);
    at += 2 + length;
    segments.push_back(std::move(segment));
    // SOS is the last segment that has a length; the entropy-coded data after it has no lengths to
    // follow.
    if (segments.back().marker == 0xDA) break;
  }
  // In entropy-coded data 0xFF is followed by 0x00 (a stuffed byte) or starts a marker.
  for (; at + 1 < size; ++at) {
    if (bytes[at] == 0xFF && bytes[at + 1] != 0x00) {
      markers_after_scan.push_back(bytes[at + 1]);
      // Skips the marker byte so it is not read again as the start of a pair.
      ++at;
    }
  }
  return segments;
}

// Returns the file libjpeg writes for these samples with its defaults at quality 90; `samples`
// must hold width * height * components bytes, because Encode reads that many.
std::string EncodeReference(const std::vector<std::uint8_t>& samples, int width, int height, int components) {
  jpeg_compress_struct info{};
  ErrorJump error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JumpBack;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool ok = Encode(&info, samples, width, height, components, &out, &size, &error);
  jpeg_destroy_compress(&info);
  // After a failure `out` may point to a buffer libjpeg already freed, so it
  // is freed only on success (a failing test may leak it).
  if (!ok) throw std::runtime_error(std::string("cannot encode the reference JPEG: ") + error.message);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return bytes;
}

namespace {

// Natural (row by row) index of each zigzag position.
constexpr int kNaturalOrder[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The JPEG standard's example tables (Annex K.1 and K.2), natural order.
constexpr int kLuminanceBase[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChrominanceBase[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                      24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Code counts per length of the standard Huffman tables (Annex K.3).
const std::vector<std::uint8_t> kDcLuminanceCounts = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const std::vector<std::uint8_t> kAcLuminanceCounts = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const std::vector<std::uint8_t> kDcChrominanceCounts = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const std::vector<std::uint8_t> kAcChrominanceCounts = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};

// Quality 90 scales every base entry to 20 %, rounded, within 1 to 255.
int ScaledForQuality90(int base) { return std::clamp((base * 20 + 50) / 100, 1, 255); }

// Undoes the zigzag order of a DQT payload. Byte 0 is the precision and table id, and bytes 1 to
// 64 hold the entries in zigzag order; entry i goes to natural index kNaturalOrder[i]. The payload
// needs 65 bytes, which ExpectFrameFile asserts first.
std::vector<int> NaturalOrder(const std::vector<std::uint8_t>& dqt_payload) {
  std::vector<int> natural(64);
  for (int i = 0; i < 64; ++i)
    natural[static_cast<std::size_t>(kNaturalOrder[i])] = dqt_payload[1 + static_cast<std::size_t>(i)];
  return natural;
}

}  // namespace

// Uses ASSERT_* wherever later indexing depends on the result, so a wrong segment list or payload
// size ends the check before anything is read out of range. A fatal assertion returns only from
// this function, so the calling test goes on.
void ExpectFrameFile(const std::string& bytes, int width, int height, bool grey) {
  std::vector<std::uint8_t> after_scan;
  std::vector<Segment> segments;
  ASSERT_NO_THROW(segments = ParseSegments(bytes, after_scan));
  std::vector<int> markers;
  for (const Segment& segment : segments) markers.push_back(segment.marker);
  // Grey has one quantisation table and one DC/AC pair; colour adds a chrominance DQT and a second
  // DC/AC pair.
  const std::vector<int> expected_markers =
      grey ? std::vector<int>{0xE0, 0xDB, 0xC0, 0xC4, 0xC4, 0xDA}
           : std::vector<int>{0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA};
  ASSERT_EQ(markers, expected_markers) << "segments in file order (no DRI, COM, EXIF or Adobe)";
  EXPECT_EQ(after_scan, std::vector<std::uint8_t>{0xD9}) << "only EOI after the scan: no restart markers";
  ASSERT_GE(bytes.size(), 2u);
  // ParseSegments only shows that EOI appears somewhere after the scan; these checks make it the
  // file's last two bytes.
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[bytes.size() - 2]), 0xFF);
  EXPECT_EQ(static_cast<std::uint8_t>(bytes.back()), 0xD9);

  // Version 1.01, unit 0, density 1 by 1, then a 0 by 0 thumbnail.
  const std::vector<std::uint8_t> jfif = {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  EXPECT_EQ(segments[0].payload, jfif) << "APP0: JFIF 1.01, no unit, density 1:1, no thumbnail";

  // `next` walks the segments in file order, matching expected_markers: the DQTs from index 1,
  // then SOF, the DHTs and SOS.
  std::size_t next = 1;
  const int tables = grey ? 1 : 2;
  for (int table = 0; table < tables; ++table, ++next) {
    const std::vector<std::uint8_t>& dqt = segments[next].payload;
    // One precision/id byte plus 64 one-byte entries; the length field adds 2, giving 67.
    ASSERT_EQ(dqt.size(), 65u) << "DQT length 67";
    // High nibble 0 means 8-bit entries and the low nibble is the table id, so the whole byte
    // equals the table number.
    EXPECT_EQ(dqt[0], table) << "8-bit entries, table " << table;
    const std::vector<int> natural = NaturalOrder(dqt);
    const int* base = table == 0 ? kLuminanceBase : kChrominanceBase;
    for (int i = 0; i < 64; ++i) {
      // Example: luminance base 16 gives (16 * 20 + 50) / 100 = 3, and base 121 gives (2420 + 50)
      // / 100 = 24.
      EXPECT_EQ(natural[static_cast<std::size_t>(i)], ScaledForQuality90(base[i]))
          << "table " << table << " entry " << i;
    }
    if (table == 0) {
      // Spot checks that do not use ScaledForQuality90: the first luminance row scaled by hand,
      // and the largest entry, which comes from base 121.
      EXPECT_EQ(std::vector<int>(natural.begin(), natural.begin() + 8), (std::vector<int>{3, 2, 2, 3, 5, 8, 10, 12}));
      EXPECT_EQ(*std::max_element(natural.begin(), natural.end()), 24);
    } else {
      for (int i = 0; i < 64; ++i) {
        if (kChrominanceBase[i] == 99) {
          // (99 * 20 + 50) / 100 = 20.
          EXPECT_EQ(natural[static_cast<std::size_t>(i)], 20) << "entry " << i;
        }
      }
    }
  }

  const std::vector<std::uint8_t>& sof = segments[next++].payload;
  // Precision, then height before width, each as two big-endian bytes: a width of 333 gives bytes
  // 1 and 77.
  std::vector<std::uint8_t> expected_sof = {
      8, static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height & 0xFF),
      static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width & 0xFF)};
  if (grey) {
    // Component count 1; component 1 is sampled 1x1 and uses quantisation table 0.
    expected_sof.insert(expected_sof.end(), {1, 1, 0x11, 0});
  } else {
    // Three components: id 1 sampled 2x2 with table 0, and ids 2 and 3 sampled 1x1 with table 1.
    expected_sof.insert(expected_sof.end(), {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
  }
  EXPECT_EQ(sof, expected_sof) << "SOF0: precision 8, size, components with sampling and table";

  // class_and_id has 0 (DC) or 1 (AC) in the high nibble and the table id in the low one.
  struct HuffmanTable {
    std::uint8_t class_and_id;
    const std::vector<std::uint8_t>* counts;
    std::size_t payload_size;
  };
  // Each payload size is 1 + 16 + the number of codes: both DC count lists sum to 12, giving 29,
  // and both AC lists sum to 162, giving 179.
  const std::vector<HuffmanTable> huffman = {{0x00, &kDcLuminanceCounts, 29},
                                             {0x10, &kAcLuminanceCounts, 179},
                                             {0x01, &kDcChrominanceCounts, 29},
                                             {0x11, &kAcChrominanceCounts, 179}};
  for (std::size_t i = 0; i < (grey ? 2u : 4u); ++i, ++next) {
    const std::vector<std::uint8_t>& dht = segments[next].payload;
    ASSERT_EQ(dht.size(), huffman[i].payload_size) << "DHT " << i;
    EXPECT_EQ(dht[0], huffman[i].class_and_id) << "DHT " << i;
    // Only the code counts are compared; the symbol values that follow them are not.
    EXPECT_EQ(std::vector<std::uint8_t>(dht.begin() + 1, dht.begin() + 17), *huffman[i].counts)
        << "DHT " << i << ": the standard table";
  }

  // Component count, then each component id with its DC/AC table nibbles, then spectral start 0,
  // end 63 and successive approximation 0.
  const std::vector<std::uint8_t> expected_sos =
      grey ? std::vector<std::uint8_t>{1, 1, 0x00, 0, 63, 0}
           : std::vector<std::uint8_t>{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
  EXPECT_EQ(segments[next].payload, expected_sos) << "SOS: one interleaved scan, spectral 0 to 63";
}

}  // namespace pelvar::test

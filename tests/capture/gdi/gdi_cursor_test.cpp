// Cursor images of each kind turned into the premultiplied ARGB the shared
// overlay blends: monochrome cursors, colour ones with an AND mask, colour
// ones with alpha, and the system's arrow.
#include "app/capture/gdi/gdi_cursor.h"
#include "app/capture/gdi/gdi_handles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace pelvar::capture::gdi {
namespace {

constexpr std::uint32_t kOpaqueBlack = 0xFF000000u;
constexpr std::uint32_t kOpaqueWhite = 0xFFFFFFFFu;
constexpr std::uint32_t kTransparent = 0u;

class Cursor {
 public:
  explicit Cursor(HCURSOR handle) : handle_(handle) {}
  ~Cursor() {
    if (handle_ != nullptr) ::DestroyCursor(handle_);
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  HCURSOR get() const { return handle_; }

 private:
  HCURSOR handle_;
};

class Bitmap {
 public:
  explicit Bitmap(HBITMAP handle) : handle_(handle) {}
  ~Bitmap() {
    if (handle_ != nullptr) ::DeleteObject(handle_);
  }
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  HBITMAP get() const { return handle_; }

 private:
  HBITMAP handle_;
};

// A one-bit plane of `width` x `height`, rows padded to 16 bits as
// CreateCursor and CreateBitmap take them, the most significant bit first.
std::vector<std::uint8_t> Plane(int width, int height, const std::function<bool(int, int)>& bit) {
  const int row_bytes = (width + 15) / 16 * 2;
  std::vector<std::uint8_t> plane(static_cast<std::size_t>(row_bytes) * height, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (bit(x, y)) plane[static_cast<std::size_t>(y) * row_bytes + x / 8] |= static_cast<std::uint8_t>(0x80 >> x % 8);
    }
  }
  return plane;
}

// A 32-bit top-down DIB section filled with `pixel(x, y)` (0xAARRGGBB).
HBITMAP ColourBitmap(int width, int height, const std::function<std::uint32_t(int, int)>& pixel) {
  const BITMAPINFO info = capture::gdi::TopDown32BitDib(width, height);
  void* bits = nullptr;
  const HBITMAP bitmap = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr) return nullptr;
  auto* out = static_cast<std::uint32_t*>(bits);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) out[y * width + x] = pixel(x, y);
  }
  return bitmap;
}

HCURSOR ColourCursor(int hot_x, int hot_y, const Bitmap& mask, const Bitmap& colour) {
  ICONINFO info{};
  info.fIcon = FALSE;
  info.xHotspot = static_cast<DWORD>(hot_x);
  info.yHotspot = static_cast<DWORD>(hot_y);
  info.hbmMask = mask.get();
  info.hbmColor = colour.get();
  return ::CreateIconIndirect(&info);
}

std::uint32_t At(const CursorImage& image, int x, int y) {
  return image.argb.at(static_cast<std::size_t>(y) * image.width + x);
}

// Premultiplied channels may differ by one step of rounding.
bool Near(std::uint32_t actual, std::uint32_t expected) {
  for (int shift = 0; shift < 32; shift += 8) {
    if (std::abs(static_cast<int>(actual >> shift & 0xFF) - static_cast<int>(expected >> shift & 0xFF)) > 1)
      return false;
  }
  return true;
}

// The four meanings of a monochrome cursor's bits, in bands of eight rows,
// the bands of the right half shifted by two so that columns count too.
TEST(GdiCursorTest, MonochromeCursorTakesItsAlphaFromTheAndMask) {
  struct Kind {
    bool and_bit;
    bool xor_bit;
    std::uint32_t argb;
  };
  const Kind kinds[] = {
      {false, false, kOpaqueBlack},  // the cursor's black
      {false, true, kOpaqueWhite},   // the cursor's white
      {true, false, kTransparent},   // the screen as it is
      {true, true, kOpaqueBlack},    // the screen turned over: no ARGB form, drawn black
  };
  const auto kind = [&](int x, int y) -> const Kind& { return kinds[(y / 8 + (x >= 16 ? 2 : 0)) % 4]; };
  const std::vector<std::uint8_t> and_plane = Plane(32, 32, [&](int x, int y) { return kind(x, y).and_bit; });
  const std::vector<std::uint8_t> xor_plane = Plane(32, 32, [&](int x, int y) { return kind(x, y).xor_bit; });
  const Cursor cursor(::CreateCursor(nullptr, 5, 7, 32, 32, and_plane.data(), xor_plane.data()));
  ASSERT_NE(cursor.get(), nullptr);

  const CursorImage image = CursorImageOf(cursor.get());
  ASSERT_EQ(image.width, 32);
  ASSERT_EQ(image.height, 32);
  EXPECT_EQ(image.hot_x, 5);
  EXPECT_EQ(image.hot_y, 7);
  ASSERT_EQ(image.argb.size(), 32u * 32u);
  int wrong = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      if (At(image, x, y) != kind(x, y).argb && ++wrong <= 5) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << std::hex << At(image, x, y) << " instead of "
                      << kind(x, y).argb;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// A colour cursor without alpha: the mask decides, as for a monochrome one.
TEST(GdiCursorTest, ColourCursorWithoutAlphaTakesItsAlphaFromTheAndMask) {
  // Left half: the screen shows through (mask 1, colour black), but column 2
  // turns it over (mask 1, colour white); right half: the cursor's colour.
  const Bitmap mask(::CreateBitmap(16, 16, 1, 1, Plane(16, 16, [](int x, int) { return x < 8; }).data()));
  const Bitmap colour(ColourBitmap(16, 16, [](int x, int) -> std::uint32_t {
    if (x == 2) return 0x00FFFFFFu;
    return x < 8 ? 0u : 0x000AC81Eu;
  }));
  ASSERT_NE(mask.get(), nullptr);
  ASSERT_NE(colour.get(), nullptr);
  const Cursor cursor(ColourCursor(1, 2, mask, colour));
  ASSERT_NE(cursor.get(), nullptr);

  const CursorImage image = CursorImageOf(cursor.get());
  ASSERT_EQ(image.width, 16);
  ASSERT_EQ(image.height, 16);
  EXPECT_EQ(image.hot_x, 1);
  EXPECT_EQ(image.hot_y, 2);
  for (const int y : {0, 7, 15}) {
    EXPECT_EQ(At(image, 0, y), kTransparent);
    EXPECT_EQ(At(image, 7, y), kTransparent);
    EXPECT_EQ(At(image, 2, y), kOpaqueBlack);
    EXPECT_EQ(At(image, 8, y), 0xFF0AC81Eu);
    EXPECT_EQ(At(image, 15, y), 0xFF0AC81Eu);
  }
}

// A cursor with an alpha channel keeps it, its colours premultiplied (the
// bitmap holds them straight, as cursor files do).
TEST(GdiCursorTest, ColourCursorWithAlphaKeepsItPremultiplied) {
  // Rows: alpha rising from 0 to 255 in steps of 17; columns: red, green,
  // blue and white in four bands of four.
  const std::uint32_t colours[] = {0xFF0000u, 0x00FF00u, 0x0000FFu, 0xFFFFFFu};
  const auto straight = [&](int x, int y) { return static_cast<std::uint32_t>(y * 17) << 24 | colours[x / 4]; };
  const Bitmap mask(::CreateBitmap(16, 16, 1, 1, Plane(16, 16, [](int, int) { return false; }).data()));
  const Bitmap colour(ColourBitmap(16, 16, straight));
  ASSERT_NE(mask.get(), nullptr);
  ASSERT_NE(colour.get(), nullptr);
  const Cursor cursor(ColourCursor(0, 0, mask, colour));
  ASSERT_NE(cursor.get(), nullptr);

  const CursorImage image = CursorImageOf(cursor.get());
  ASSERT_EQ(image.width, 16);
  ASSERT_EQ(image.height, 16);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const std::uint32_t alpha = static_cast<std::uint32_t>(y * 17);
      std::uint32_t expected = alpha << 24;
      for (const int shift : {0, 8, 16}) {
        const std::uint32_t value = colours[x / 4] >> shift & 0xFF;
        expected |= (value * alpha + 127) / 255 << shift;
      }
      EXPECT_TRUE(Near(At(image, x, y), expected))
          << "pixel (" << x << ", " << y << "): " << std::hex << At(image, x, y) << " instead of " << expected;
    }
  }
}

// The pointer drawn where the system gives no cursor of its own.
TEST(GdiCursorTest, TheStandardArrowHasAnOutlinedShapeAroundItsHotSpot) {
  const HCURSOR arrow = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));  // shared: never destroyed
  ASSERT_NE(arrow, nullptr);
  const CursorImage image = CursorImageOf(arrow);
  ASSERT_GT(image.width, 0);
  ASSERT_GT(image.height, 0);
  ASSERT_EQ(image.argb.size(), static_cast<std::size_t>(image.width) * image.height);
  EXPECT_GE(image.hot_x, 0);
  EXPECT_LT(image.hot_x, image.width / 4) << "the tip is at the top left";
  EXPECT_GE(image.hot_y, 0);
  EXPECT_LT(image.hot_y, image.height / 4);
  EXPECT_GT(At(image, image.hot_x, image.hot_y) >> 24, 0x80u) << "the tip itself is drawn";
  int black = 0, white = 0, clear = 0;
  for (const std::uint32_t pixel : image.argb) {
    black += pixel == kOpaqueBlack;
    white += pixel == kOpaqueWhite;
    clear += pixel == kTransparent;
  }
  EXPECT_GT(black, 0) << "an outline";
  EXPECT_GT(white, 0) << "a body";
  EXPECT_GT(clear, image.width * image.height / 2) << "an arrow, not a block";
  EXPECT_EQ(At(image, image.width - 1, 0), kTransparent) << "nothing at the top right";
}

TEST(GdiCursorTest, AHandleThatIsNoCursorFails) {
  EXPECT_THROW(CursorImageOf(reinterpret_cast<HCURSOR>(static_cast<std::uintptr_t>(0x1234))), std::runtime_error);
}

}  // namespace
}  // namespace pelvar::capture::gdi

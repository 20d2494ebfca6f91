/*
 * Checks how stream pictures become frames. FitsInMemory decides whether a picture's rows lie
 * inside its memory, CopyPicture reads each of the four byte layouts into a Frame, and
 * ToCursorImage packs pointer bitmaps as ARGB. The NewestPicture tests follow buffers through the
 * class: Offer keeps a buffer and hands back the one kept before, Grab copies the kept picture
 * into a fresh frame, and Release or ReleaseAll leave a copy behind. ChangeSinceLastGrab reports
 * only pictures offered since the last Grab, and FakeBuffer models the stream's memory with
 * padding bytes set to 0xEE.
 */
#include "app/capture/newest_picture.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace pelvar::capture {
namespace {

// A stream buffer in memory: `offset` spare bytes, then rows of `stride`
// bytes whose first width x 4 bytes are the pixels (the rest 0xEE).
struct FakeBuffer {
  // Every byte starts as 0xEE, so a reader that strays into the offset or the row padding gets
  // that value instead of a pixel.
  FakeBuffer(int width, int height, std::size_t stride, std::size_t offset)
      : width(width),
        height(height),
        stride(stride),
        offset(offset),
        memory(offset + stride * static_cast<std::size_t>(height), 0xEE) {}

  // The picture points at this buffer's memory, so it is valid only while the buffer lives and is
  // not resized.
  StreamPicture Picture(StreamPixels pixels) const {
    return {memory.data(), memory.size(), offset, stride, width, height, pixels};
  }
  // Byte address of pixel (x, y): the offset, then y whole strides, then 4 bytes per pixel.
  std::uint8_t* Pixel(int x, int y) { return memory.data() + offset + stride * y + static_cast<std::size_t>(x) * 4; }

  int width, height;
  std::size_t stride, offset;
  std::vector<std::uint8_t> memory;
};

struct Rgb {
  int red, green, blue;
  bool operator==(const Rgb&) const = default;
};

Rgb At(const FrameView& frame, int x, int y) {
  const std::uint8_t* pixel = frame.Row(y) + static_cast<std::size_t>(x) * kBytesPerPixel;
  return {pixel[kRed], pixel[kGreen], pixel[kBlue]};
}

// Where red, green and blue go in each stream layout.
struct Layout {
  StreamPixels pixels;
  int red, green, blue;
};
// Byte index of red, green and blue within each 4-byte pixel; the one index not listed is the
// unused x byte.
constexpr Layout kLayouts[] = {{StreamPixels::kBGRx, 2, 1, 0},
                               {StreamPixels::kRGBx, 0, 1, 2},
                               {StreamPixels::kxRGB, 1, 2, 3},
                               {StreamPixels::kxBGR, 3, 2, 1}};

// Writes only the three colour bytes, so the x byte keeps 0xEE.
void Paint(FakeBuffer& buffer, const Layout& layout, int x, int y, Rgb colour) {
  std::uint8_t* pixel = buffer.Pixel(x, y);
  pixel[layout.red] = static_cast<std::uint8_t>(colour.red);
  pixel[layout.green] = static_cast<std::uint8_t>(colour.green);
  pixel[layout.blue] = static_cast<std::uint8_t>(colour.blue);
}

// Gives each pixel of the shapes below its own colour, all within a byte: (4, 2) gives 41, 22, 9.
Rgb ColourOf(int x, int y) { return {x * 10 + 1, y * 10 + 2, x + y + 3}; }

TEST(CopyPicture, ReadsEveryLayoutWithStrideAndOffset) {
  struct Shape {
    int width, height;
    std::size_t stride, offset;
  };
  // Stride 20 is exactly 5 pixels; 32 adds 12 bytes of padding per row; 24 with offset 12 both
  // pads and shifts; 1 x 1 with offset 7 starts off 4-byte alignment.
  const Shape shapes[] = {{5, 3, 20, 0}, {5, 3, 32, 0}, {5, 3, 24, 12}, {1, 1, 4, 7}};
  for (const Layout& layout : kLayouts) {
    for (const Shape& shape : shapes) {
      FakeBuffer buffer(shape.width, shape.height, shape.stride, shape.offset);
      for (int y = 0; y < shape.height; ++y) {
        for (int x = 0; x < shape.width; ++x) Paint(buffer, layout, x, y, ColourOf(x, y));
      }
      const StreamPicture picture = buffer.Picture(layout.pixels);
      ASSERT_TRUE(FitsInMemory(picture));
      Frame frame;
      CopyPicture(picture, frame);
      const FrameView view = frame.View();
      ASSERT_EQ(view.width, shape.width);
      ASSERT_EQ(view.height, shape.height);
      for (int y = 0; y < shape.height; ++y) {
        for (int x = 0; x < shape.width; ++x) {
          EXPECT_EQ(At(view, x, y), ColourOf(x, y))
              << "layout " << static_cast<int>(layout.pixels) << " stride " << shape.stride << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(FitsInMemory, RefusesRowsOutsideTheMemory) {
  std::vector<std::uint8_t> memory(100);
  struct Case {
    const char* what;
    std::size_t memory_size, offset, stride;
    int width, height;
    bool fits;
  };
  // Large enough that the stride times the rows before the last overflows std::size_t.
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
  // Worked sizes: 5 rows of stride 20 fill exactly 100 bytes; with stride 24 and 4 rows the last
  // row needs only its 20 pixel bytes, so 3 * 24 + 20 = 92; offset 4 needs 104.
  const Case cases[] = {
      {"exactly full", 100, 0, 20, 5, 5, true},
      {"last row's padding may be missing", 92, 0, 24, 5, 4, true},
      {"one byte short", 99, 0, 20, 5, 5, false},
      {"offset pushes it out", 100, 4, 20, 5, 5, false},
      {"offset beyond the memory", 100, 101, 4, 1, 1, false},
      {"stride shorter than a row", 100, 0, 16, 5, 5, false},
      {"no width", 100, 0, 20, 0, 5, false},
      {"no height", 100, 0, 20, 5, 0, false},
      {"stride that overflows", 100, 0, huge, 5, 5, false},
  };
  for (const Case& c : cases) {
    // Only memory_size varies; the data pointer is the same 100-byte vector in every case.
    const StreamPicture picture{memory.data(), c.memory_size, c.offset,           c.stride,
                                c.width,       c.height,      StreamPixels::kBGRx};
    EXPECT_EQ(FitsInMemory(picture), c.fits) << c.what;
  }
  // A null memory pointer is refused even when the sizes would fit.
  EXPECT_FALSE(FitsInMemory({nullptr, 100, 0, 20, 5, 5, StreamPixels::kBGRx})) << "no memory";
}

TEST(ToCursorImage, ReadsEveryLayoutAsPremultipliedArgb) {
  struct Case {
    CursorPixels layout;
    std::array<std::uint8_t, 4> bytes;  // alpha 128, red 100, green 50, blue 20 in the layout's order
  };
  const Case cases[] = {{CursorPixels::kRGBA, {100, 50, 20, 128}},
                        {CursorPixels::kBGRA, {20, 50, 100, 128}},
                        {CursorPixels::kARGB, {128, 100, 50, 20}},
                        {CursorPixels::kABGR, {128, 20, 50, 100}}};
  for (const Case& c : cases) {
    // Two rows of one pixel each, a padded stride of 8 bytes.
    std::vector<std::uint8_t> bytes(16, 0xEE);
    std::memcpy(bytes.data(), c.bytes.data(), 4);
    std::memcpy(bytes.data() + 8, c.bytes.data(), 4);
    // One pixel wide, two rows, stride 8; the last argument ends up as hot_y.
    const CursorImage image = ToCursorImage({bytes.data(), 1, 2, 8, c.layout}, 0, 1);
    ASSERT_EQ(image.argb.size(), 2u);
    // The values come out the same for every input order: alpha 0x80 = 128, red 0x64 = 100, green
    // 0x32 = 50, blue 0x14 = 20. The 0xEE padding between the rows is skipped.
    EXPECT_EQ(image.argb[0], 0x80643214u) << static_cast<int>(c.layout);
    EXPECT_EQ(image.argb[1], 0x80643214u);
    EXPECT_EQ(image.hot_y, 1);
  }
  std::vector<std::uint8_t> bytes(16);
  // A stride of 4 cannot hold two 4-byte pixels, so no image is made, and none is made without
  // pixel memory either.
  EXPECT_TRUE(ToCursorImage({bytes.data(), 2, 2, 4, CursorPixels::kRGBA}, 0, 0).argb.empty()) << "short stride";
  EXPECT_TRUE(ToCursorImage({nullptr, 2, 2, 8, CursorPixels::kRGBA}, 0, 0).argb.empty()) << "no pixels";
}

TEST(NewestPicture, NoPictureBeforeTheFirstOffer) {
  NewestPicture newest;
  EXPECT_FALSE(newest.HasPicture());
  EXPECT_THROW(newest.Grab(), NoPictureYet);
}

TEST(NewestPicture, EveryGrabGetsTheNewestPictureAndOfferGivesTheOldBufferBack) {
  NewestPicture newest;
  FakeBuffer first(4, 2, 16, 0), second(4, 2, 16, 0);
  std::memset(first.memory.data(), 10, first.memory.size());
  std::memset(second.memory.data(), 20, second.memory.size());
  // The first Offer has no earlier buffer to hand back.
  EXPECT_EQ(newest.Offer(&first, first.Picture(StreamPixels::kBGRx)), nullptr);
  // No new picture: each grab still gets one, fresh, although the previous
  // grab's frame was drawn on.
  for (int tick = 0; tick < 3; ++tick) {
    const GrabbedFrame grabbed = newest.Grab();
    // (3, 1) lies in the right half of a 4-wide frame, which the previous round's BlankRightHalf
    // drew on; reading 10 there shows that each grab copies the picture anew.
    EXPECT_EQ(At(grabbed.pixels, 3, 1), (Rgb{10, 10, 10}));
    BlankRightHalf(grabbed.pixels);
  }
  // Offering another buffer hands back the one kept before, so the stream may reuse it.
  EXPECT_EQ(newest.Offer(&second, second.Picture(StreamPixels::kBGRx)), &first);
  EXPECT_EQ(At(newest.Grab().pixels, 0, 0), (Rgb{20, 20, 20}));
  // Re-offering the kept buffer hands nothing back, because that buffer is still in use.
  EXPECT_EQ(newest.Offer(&second, second.Picture(StreamPixels::kBGRx)), nullptr) << "the same buffer again";
}

TEST(NewestPicture, ASizeChangeReachesTheNextGrab) {
  NewestPicture newest;
  FakeBuffer small(4, 2, 16, 0), large(6, 5, 24, 8);
  newest.Offer(&small, small.Picture(StreamPixels::kBGRx));
  EXPECT_EQ(newest.Grab().pixels.width, 4);
  // The larger buffer also has an offset and a different layout; the grab takes its size from the
  // newest picture and keeps origin (0, 0).
  newest.Offer(&large, large.Picture(StreamPixels::kRGBx));
  const GrabbedFrame grabbed = newest.Grab();
  EXPECT_EQ(grabbed.pixels.width, 6);
  EXPECT_EQ(grabbed.pixels.height, 5);
  EXPECT_EQ(grabbed.origin.x, 0);
  EXPECT_EQ(grabbed.origin.y, 0);
}

TEST(NewestPicture, APictureWhoseBufferIsTakenBackStaysAsACopy) {
  NewestPicture newest;
  {
    FakeBuffer buffer(3, 3, 12, 4);
    std::memset(buffer.memory.data(), 77, buffer.memory.size());
    newest.Offer(&buffer, buffer.Picture(StreamPixels::kBGRx));
    FakeBuffer other(3, 3, 12, 0);
    newest.Release(&other);  // not the one kept: nothing happens
    // Releasing the kept buffer makes NewestPicture copy the picture, so the memset below and the
    // buffer's end do not reach what Grab returns.
    newest.Release(&buffer);
    std::memset(buffer.memory.data(), 0, buffer.memory.size());
  }  // the memory is gone
  EXPECT_TRUE(newest.HasPicture());
  EXPECT_EQ(At(newest.Grab().pixels, 2, 2), (Rgb{77, 77, 77}));

  FakeBuffer last(2, 2, 8, 0);
  std::memset(last.memory.data(), 5, last.memory.size());
  newest.Offer(&last, last.Picture(StreamPixels::kBGRx));
  // ReleaseAll hands back the kept buffer once; a second call has nothing left to hand back.
  EXPECT_EQ(newest.ReleaseAll(), &last);
  EXPECT_EQ(newest.ReleaseAll(), nullptr);
  std::memset(last.memory.data(), 0, last.memory.size());
  // Still 5 after the memory was cleared: ReleaseAll also left a copy behind.
  EXPECT_EQ(At(newest.Grab().pixels, 1, 1), (Rgb{5, 5, 5}));
}

// The stream's pictures are its changes: only a picture offered since the
// last grab is a change, so a still screen is neither grabbed nor written
// again (the pointer is compared by the tick itself).
TEST(NewestPicture, OnlyAPictureOfferedSinceTheLastGrabIsAChange) {
  NewestPicture newest;
  // Nothing has been grabbed yet, so the first tick counts as a change.
  EXPECT_EQ(newest.ChangeSinceLastGrab(), ScreenChange::kChanged) << "before any grab";
  FakeBuffer first(2, 2, 8, 0), second(2, 2, 8, 0);
  newest.Offer(&first, first.Picture(StreamPixels::kBGRx));
  EXPECT_EQ(newest.ChangeSinceLastGrab(), ScreenChange::kChanged);
  newest.Grab();
  EXPECT_EQ(newest.ChangeSinceLastGrab(), ScreenChange::kUnchanged);
  // Neither a pointer move nor releasing into a copy is a screen change.
  newest.MovePointer({1, 1});
  newest.Release(&first);  // kept as a copy: the same picture
  EXPECT_EQ(newest.ChangeSinceLastGrab(), ScreenChange::kUnchanged);
  newest.Offer(&second, second.Picture(StreamPixels::kBGRx));
  newest.Offer(&second, second.Picture(StreamPixels::kBGRx));  // the same buffer with new content
  EXPECT_EQ(newest.ChangeSinceLastGrab(), ScreenChange::kChanged);
  newest.Grab();
  EXPECT_EQ(newest.ChangeSinceLastGrab(), ScreenChange::kUnchanged);
  newest.Offer(&second, second.Picture(StreamPixels::kBGRx));
  EXPECT_EQ(newest.ChangeSinceLastGrab(), ScreenChange::kChanged) << "the same buffer offered again";
}

TEST(NewestPicture, ThePointerFollowsTheMetadata) {
  NewestPicture newest;
  EXPECT_FALSE(newest.ReadPointer()) << "nothing told yet";
  newest.MovePointer({7, 9});
  ASSERT_TRUE(newest.ReadPointer());
  EXPECT_EQ(newest.ReadPointer()->position.x, 7);
  EXPECT_TRUE(newest.ReadPointer()->image.argb.empty()) << "no image yet";
  // Width 2, height 1, hot spot (1, 0), two ARGB pixels.
  newest.ChangePointerImage({2, 1, 1, 0, {0xFF000000u, 0xFFFFFFFFu}});
  newest.MovePointer({8, 10});
  const auto pointer = newest.ReadPointer();
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->position.y, 10);
  EXPECT_EQ(pointer->image.hot_x, 1);
  EXPECT_EQ(pointer->image.argb.size(), 2u);
  // Hiding keeps the image; the next MovePointer shows the pointer again.
  newest.HidePointer();
  EXPECT_FALSE(newest.ReadPointer());
  newest.MovePointer({1, 1});
  ASSERT_TRUE(newest.ReadPointer());
  EXPECT_EQ(newest.ReadPointer()->image.argb.size(), 2u) << "the image stays while hidden";
}

// The stream's thread offers pictures from a ring of buffers while another
// thread grabs: every grab is one whole picture, never a mix of two (the
// stream reuses a buffer only once Offer gave it back). Meant for TSan too.
TEST(NewestPicture, GrabsWhileTheStreamOffersAreWhole) {
  NewestPicture newest;
  constexpr int kBuffers = 3, kWidth = 64, kHeight = 32;
  // Each buffer is a copy of one unpadded 64 x 32 FakeBuffer.
  std::vector<FakeBuffer> buffers(kBuffers, FakeBuffer(kWidth, kHeight, kWidth * 4, 0));
  // Touched only by the stream thread; true while a buffer may be overwritten.
  std::array<bool, kBuffers> free_buffer{};
  free_buffer.fill(true);
  std::atomic<bool> done{false};
  std::thread stream([&] {
    for (int value = 1; value <= 2000; ++value) {
      int index = 0;
      while (!free_buffer[index]) ++index;
      // The whole buffer gets one value, so two bytes that differ must come from two pictures.
      std::memset(buffers[index].memory.data(), value % 251, buffers[index].memory.size());
      free_buffer[index] = false;
      if (const auto previous = newest.Offer(&buffers[index], buffers[index].Picture(StreamPixels::kBGRx))) {
        // Turns the returned pointer back into an index into buffers.
        free_buffer[static_cast<const FakeBuffer*>(previous) - buffers.data()] = true;
      }
    }
    done = true;
  });
  int grabs = 0;
  // Keeps grabbing until the stream is done, and at least once, so the check runs even if the
  // stream finishes first.
  while (!done || grabs == 0) {
    try {
      const FrameView frame = newest.Grab().pixels;
      const std::uint8_t first = frame.pixels[0];
      for (int y = 0; y < kHeight; ++y) {
        // Compares the first byte of every pixel with the picture's first byte.
        for (int x = 0; x < kWidth * 4; x += 4) ASSERT_EQ(frame.Row(y)[x], first) << "a torn picture";
      }
      ++grabs;
    } catch (const NoPictureYet&) {
    }
  }
  stream.join();
}

}  // namespace
}  // namespace pelvar::capture

#include "app/capture/newest_picture.h"

#include <cstring>
#include <limits>
#include <utility>

namespace pelvar::capture {

namespace {

// Where red, green and blue sit among a stream pixel's four bytes.
struct ByteOrder {
  int red;
  int green;
  int blue;
};

ByteOrder OrderOf(StreamPixels pixels) {
  switch (pixels) {
    case StreamPixels::kBGRx:
      return {2, 1, 0};
    case StreamPixels::kRGBx:
      return {0, 1, 2};
    case StreamPixels::kxRGB:
      return {1, 2, 3};
    case StreamPixels::kxBGR:
      return {3, 2, 1};
  }
  return {2, 1, 0};
}

struct AlphaOrder {
  int alpha;
  int red;
  int green;
  int blue;
};

AlphaOrder OrderOf(CursorPixels pixels) {
  switch (pixels) {
    case CursorPixels::kRGBA:
      return {3, 0, 1, 2};
    case CursorPixels::kBGRA:
      return {3, 2, 1, 0};
    case CursorPixels::kARGB:
      return {0, 1, 2, 3};
    case CursorPixels::kABGR:
      return {0, 3, 2, 1};
  }
  return {3, 0, 1, 2};
}

}  // namespace

bool FitsInMemory(const StreamPicture& picture) {
  if (picture.memory == nullptr || picture.width <= 0 || picture.height <= 0) return false;
  const std::size_t row_bytes = static_cast<std::size_t>(picture.width) * kBytesPerPixel;
  if (picture.stride < row_bytes || picture.offset > picture.memory_size) return false;
  const std::size_t available = picture.memory_size - picture.offset;
  const std::size_t rows_before_last = static_cast<std::size_t>(picture.height) - 1;
  if (rows_before_last > 0 &&
      picture.stride > (std::numeric_limits<std::size_t>::max() - row_bytes) / rows_before_last) {
    return false;
  }
  return rows_before_last * picture.stride + row_bytes <= available;
}

void CopyPicture(const StreamPicture& picture, Frame& frame) {
  frame.Resize(picture.width, picture.height);
  const FrameView target = frame.View();
  const std::uint8_t* first_row = picture.memory + picture.offset;
  const std::size_t row_bytes = static_cast<std::size_t>(picture.width) * kBytesPerPixel;
  if (picture.pixels == StreamPixels::kBGRx) {
    // Row by row even where the strides match: one copy of the whole frame
    // is large enough for memcpy to write around the cache, and the encoder
    // that reads the frame next would then wait on memory.
    for (int y = 0; y < picture.height; ++y) {
      std::memcpy(target.Row(y), first_row + static_cast<std::size_t>(y) * picture.stride, row_bytes);
    }
    return;
  }
  const ByteOrder order = OrderOf(picture.pixels);
  for (int y = 0; y < picture.height; ++y) {
    const std::uint8_t* in = first_row + static_cast<std::size_t>(y) * picture.stride;
    std::uint8_t* out = target.Row(y);
    for (int x = 0; x < picture.width; ++x, in += kBytesPerPixel, out += kBytesPerPixel) {
      out[kBlue] = in[order.blue];
      out[kGreen] = in[order.green];
      out[kRed] = in[order.red];
      out[3] = 0;
    }
  }
}

CursorImage ToCursorImage(const CursorBitmap& bitmap, int hot_x, int hot_y) {
  CursorImage image;
  if (bitmap.pixels == nullptr || bitmap.width <= 0 || bitmap.height <= 0 ||
      bitmap.stride < static_cast<std::size_t>(bitmap.width) * 4) {
    return image;
  }
  image.width = bitmap.width;
  image.height = bitmap.height;
  image.hot_x = hot_x;
  image.hot_y = hot_y;
  image.argb.resize(static_cast<std::size_t>(bitmap.width) * static_cast<std::size_t>(bitmap.height));
  const AlphaOrder order = OrderOf(bitmap.layout);
  std::uint32_t* out = image.argb.data();
  for (int y = 0; y < bitmap.height; ++y) {
    const std::uint8_t* in = bitmap.pixels + static_cast<std::size_t>(y) * bitmap.stride;
    for (int x = 0; x < bitmap.width; ++x, in += 4) {
      *out++ = std::uint32_t{in[order.alpha]} << 24 | std::uint32_t{in[order.red]} << 16 |
               std::uint32_t{in[order.green]} << 8 | in[order.blue];
    }
  }
  return image;
}

NewestPicture::BufferTag NewestPicture::Offer(BufferTag buffer, const StreamPicture& picture) {
  const std::lock_guard lock(mutex_);
  const BufferTag previous = held_buffer_ == buffer ? nullptr : held_buffer_;
  held_buffer_ = buffer;
  held_ = picture;
  ++pictures_offered_;
  has_copy_ = false;
  return previous;
}

void NewestPicture::Release(BufferTag buffer) {
  const std::lock_guard lock(mutex_);
  if (buffer == nullptr || buffer != held_buffer_) return;
  CopyPicture(held_, copy_);
  has_copy_ = true;
  held_buffer_ = nullptr;
}

NewestPicture::BufferTag NewestPicture::ReleaseAll() {
  BufferTag held = nullptr;
  {
    const std::lock_guard lock(mutex_);
    held = held_buffer_;
  }
  Release(held);
  return held;
}

void NewestPicture::MovePointer(Point position) {
  const std::lock_guard lock(mutex_);
  pointer_shown_ = true;
  pointer_position_ = position;
}

void NewestPicture::ChangePointerImage(CursorImage image) {
  const std::lock_guard lock(mutex_);
  pointer_image_ = std::move(image);
}

void NewestPicture::HidePointer() {
  const std::lock_guard lock(mutex_);
  pointer_shown_ = false;
}

GrabbedFrame NewestPicture::Grab() {
  const std::lock_guard lock(mutex_);
  if (held_buffer_ != nullptr) {
    CopyPicture(held_, grabbed_);
  } else if (has_copy_) {
    const FrameView kept = copy_.View();
    CopyPicture({kept.pixels, kept.stride * static_cast<std::size_t>(kept.height), 0, kept.stride, kept.width,
                 kept.height, StreamPixels::kBGRx},
                grabbed_);
  } else {
    throw NoPictureYet("No picture from the desktop yet");
  }
  offered_at_grab_ = pictures_offered_;
  return {grabbed_.View(), {0, 0}};
}

ScreenChange NewestPicture::ChangeSinceLastGrab() {
  const std::lock_guard lock(mutex_);
  return offered_at_grab_ == pictures_offered_ ? ScreenChange::kUnchanged : ScreenChange::kChanged;
}

std::optional<Pointer> NewestPicture::ReadPointer() {
  const std::lock_guard lock(mutex_);
  if (!pointer_shown_) return std::nullopt;
  return Pointer{pointer_position_, pointer_image_};
}

bool NewestPicture::HasPicture() const {
  const std::lock_guard lock(mutex_);
  return held_buffer_ != nullptr || has_copy_;
}

}  // namespace pelvar::capture

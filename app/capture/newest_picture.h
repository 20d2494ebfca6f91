#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/capture/frame.h"
#include "app/capture/screen_source.h"

// What a screen stream delivers, kept for the ticks that read it: the stream
// sends a picture only when the screen changes, while every tick needs one.
// No PipeWire here: the stream code hands over plain descriptions of its
// buffers, so this part is tested on its own.

namespace pelvar::capture {

// The pixel layouts a screen stream may deliver, four bytes a pixel, named by
// their byte order in memory ("x" is an unused byte).
enum class StreamPixels { kBGRx, kRGBx, kxRGB, kxBGR };

// One picture in a stream buffer's memory: `height` rows of `width` pixels,
// the first at `offset` bytes into `memory`, one every `stride` bytes.
struct StreamPicture {
  const std::uint8_t* memory = nullptr;
  std::size_t memory_size = 0;
  std::size_t offset = 0;
  std::size_t stride = 0;
  int width = 0;
  int height = 0;
  StreamPixels pixels = StreamPixels::kBGRx;
};

// True when every row of `picture` lies inside its memory and the size is
// positive: a buffer that claims otherwise is not read.
bool FitsInMemory(const StreamPicture& picture);

// Copies `picture` into `frame` (resized to it) as frame pixels (blue, green,
// red, unused). The picture must fit in its memory.
void CopyPicture(const StreamPicture& picture, Frame& frame);

// The layouts of a pointer image in a stream's cursor metadata, four bytes a
// pixel with alpha, named by their byte order in memory. The colour channels
// are taken as premultiplied by alpha, as GNOME and KDE send them.
enum class CursorPixels { kRGBA, kBGRA, kARGB, kABGR };

// A pointer image in a stream's metadata: `height` rows of `width` pixels,
// one every `stride` bytes, starting at `pixels`.
struct CursorBitmap {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  CursorPixels layout = CursorPixels::kRGBA;
};

// The bitmap as a CursorImage (premultiplied ARGB) with the given hot spot.
CursorImage ToCursorImage(const CursorBitmap& bitmap, int hot_x, int hot_y);

// There is no picture to give yet (nothing arrived since the stream started).
class NoPictureYet : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The newest picture of a stream and its pointer, shared between the
// stream's thread (which offers pictures) and the thread that grabs them.
// A picture offered is not copied: its buffer stays with us, unread by the
// stream's producer, until a newer one replaces it or the stream takes it
// back; each grab copies it into a frame of its own, because the steps after
// the grab draw into that frame.
class NewestPicture final : public ScreenSource, public PointerSource {
 public:
  // A buffer of the stream, named by whatever the stream uses (a pointer).
  using BufferTag = const void*;

  // --- The stream's side.
  // Keeps `picture`, which must fit in its memory and stay readable until the
  // buffer is given back. Returns the buffer it held before (to give back to
  // the stream at once), or nullptr.
  BufferTag Offer(BufferTag buffer, const StreamPicture& picture);
  // The stream is about to take `buffer` away (its memory goes). When it is
  // the one kept, its picture is copied first, so grabs still get it.
  void Release(BufferTag buffer);
  // Nothing is kept from any buffer any more (the stream is going); the
  // newest picture stays available as a copy. Returns the buffer held, if any.
  BufferTag ReleaseAll();
  // The pointer's state from the stream's metadata: where it is (stream
  // coordinates), and its image when the metadata brought a new one.
  void MovePointer(Point position);
  void ChangePointerImage(CursorImage image);
  void HidePointer();

  // --- The grabbing side.
  // The newest picture, copied into a frame that stays valid until the next
  // Grab; its origin is 0, 0 (the stream's coordinates). Throws NoPictureYet
  // before the first picture.
  GrabbedFrame Grab() override;
  // The stream delivers a picture only when the screen changed: kUnchanged
  // while no picture came since the last Grab (taking a buffer back keeps
  // its picture, so it changes nothing), kChanged before the first Grab.
  ScreenChange ChangeSinceLastGrab() override;
  // Where the pointer is and its image; nothing when the stream says it is
  // off this screen or has told nothing yet.
  std::optional<Pointer> ReadPointer() override;
  // True once a picture was offered.
  bool HasPicture() const;

 private:
  mutable std::mutex mutex_;
  BufferTag held_buffer_ = nullptr;
  StreamPicture held_;
  bool has_copy_ = false;
  Frame copy_;     // the newest picture once its buffer was taken back
  Frame grabbed_;  // what the last Grab returned
  std::uint64_t pictures_offered_ = 0;
  std::optional<std::uint64_t> offered_at_grab_;  // pictures_offered_ at the last Grab
  bool pointer_shown_ = false;
  Point pointer_position_;
  CursorImage pointer_image_;
};

}  // namespace pelvar::capture

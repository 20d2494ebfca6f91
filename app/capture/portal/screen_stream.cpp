/*
 * Turns the portal's PipeWire socket into pictures for a NewestPicture. The constructor builds the
 * core, a registry watch and an input stream, in that order, on one Connection whose address is
 * the user data of every listener. PipeWire then calls back with the format (answered with buffer
 * params), with buffers to process and with errors or state changes. Each picture goes to
 * NewestPicture together with the buffer that holds it, and the buffer NewestPicture gives back is
 * requeued. Events.first_picture fires at most once per stream, and events.stopped fires at most
 * once, with the first reason.
 */
#include "app/capture/portal/screen_stream.h"

// clang-format off
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>
// clang-format on

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "app/capture/portal/pipewire_params.h"

namespace pelvar::capture {

namespace {

// The fourth byte is read as padding whether the format names it x or A, so each pair maps to one
// layout; any other format gives nullopt, which OnParam treats as unreadable.
std::optional<StreamPixels> StreamPixelsOf(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
      return StreamPixels::kBGRx;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
      return StreamPixels::kRGBx;
    case SPA_VIDEO_FORMAT_xRGB:
    case SPA_VIDEO_FORMAT_ARGB:
      return StreamPixels::kxRGB;
    case SPA_VIDEO_FORMAT_xBGR:
    case SPA_VIDEO_FORMAT_ABGR:
      return StreamPixels::kxBGR;
    default:
      return std::nullopt;
  }
}

// Only the four formats with an alpha byte give a cursor layout; for any other, ReadPointer passes
// an empty image.
std::optional<CursorPixels> CursorPixelsOf(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_RGBA:
      return CursorPixels::kRGBA;
    case SPA_VIDEO_FORMAT_BGRA:
      return CursorPixels::kBGRA;
    case SPA_VIDEO_FORMAT_ARGB:
      return CursorPixels::kARGB;
    case SPA_VIDEO_FORMAT_ABGR:
      return CursorPixels::kABGR;
    default:
      return std::nullopt;
  }
}

// The largest pointer image taken from the metadata, a side: the room the
// stream asked for (pipewire_params.h).
constexpr std::size_t kLargestPointer = PELVAR_CURSOR_SIDE;

}  // namespace

struct ScreenStream::Connection {
  Connection(NewestPicture& picture, Events events) : picture(picture), events(std::move(events)) {}

  // The hooks come out before each object is destroyed, and the stream goes before the core it was
  // made on. The null checks cover a constructor that threw partway, since this destructor still
  // runs for the fields already set.
  ~Connection() {
    // The newest picture stays available (copied) after the stream is gone.
    picture.ReleaseAll();
    if (stream != nullptr) {
      spa_hook_remove(&stream_listener);
      pw_stream_destroy(stream);
    }
    if (registry != nullptr) {
      spa_hook_remove(&registry_listener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core != nullptr) {
      spa_hook_remove(&core_listener);
      pw_core_disconnect(core);
    }
  }

  // Later errors, removals or state changes are dropped, so the worker hears one reason only.
  void Stop(const std::string& reason) {
    if (stopped) return;
    stopped = true;
    if (events.stopped) events.stopped(reason);
  }

  // Errors on other proxies are ignored; -EPIPE means the socket to PipeWire closed.
  static void OnCoreError(void* self, uint32_t id, int, int result, const char* message) {
    if (id != PW_ID_CORE) return;
    static_cast<Connection*>(self)->Stop(result == -EPIPE
                                             ? std::string("The PipeWire connection of the screen sharing broke")
                                             : std::string("PipeWire reported an error: ") + (message ? message : ""));
  }

  // The node went away: the desktop ended the stream. (The stream itself
  // would only pause, waiting for another node.)
  static void OnGlobalRemove(void* self, uint32_t id) {
    auto* connection = static_cast<Connection*>(self);
    if (id == connection->node) connection->Stop("The desktop ended the screen's stream");
  }

  static void OnState(void* self, pw_stream_state old, pw_stream_state state, const char* error) {
    auto* connection = static_cast<Connection*>(self);
    if (state == PW_STREAM_STATE_ERROR) {
      connection->Stop(std::string("The screen's PipeWire stream failed: ") + (error ? error : "unknown error"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
      connection->Stop("The desktop ended the screen's PipeWire stream");
    }
  }

  static void OnParam(void* self, uint32_t id, const spa_pod* param) {
    auto* connection = static_cast<Connection*>(self);
    // A format pod that cannot be parsed is skipped without stopping. A known layout with zero or
    // over-large sides stops the stream.
    if (id != SPA_PARAM_Format || param == nullptr) return;
    pelvar_video_format format{};
    if (pelvar_parse_video_format(param, &format) < 0) return;
    const std::optional<StreamPixels> pixels = StreamPixelsOf(format.format);
    if (!pixels || format.width == 0 || format.height == 0 || format.width > PELVAR_SCREEN_SIDE ||
        format.height > PELVAR_SCREEN_SIDE) {
      connection->Stop("The desktop offered the screen in a format this app cannot read");
      return;
    }
    // PictureOf reads these fields for every later buffer, so they must be set before buffers are
    // requested.
    connection->pixels = pixels;
    connection->width = static_cast<int>(format.width);
    connection->height = static_cast<int>(format.height);
    std::uint8_t buffer[PELVAR_PARAMS_BUFFER_SIZE];
    const spa_pod* params[3];
    // The builder fills up to three pods and returns how many it wrote.
    const uint32_t count = pelvar_build_buffer_params(buffer, sizeof buffer, params);
    pw_stream_update_params(connection->stream, params, count);
  }

  static void OnRemoveBuffer(void* self, pw_buffer* buffer) { static_cast<Connection*>(self)->picture.Release(buffer); }

  static void OnProcess(void* self) { static_cast<Connection*>(self)->Process(); }

  // Takes every buffer that waits; the newest picture among them is kept (its
  // buffer with it), every other buffer goes back to the stream at once.
  void Process() {
    // Given queued buffers A, B and C, each with a picture: A is kept, then B replaces it and A is
    // requeued, then C replaces B and B is requeued. Only C is offered.
    pw_buffer* newest = nullptr;
    StreamPicture newest_picture;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) {
      // The pointer is read from every buffer, including those whose data is a pointer-only
      // update.
      ReadPointer(buffer->buffer);
      StreamPicture picture;
      if (PictureOf(buffer->buffer, picture)) {
        if (newest != nullptr) pw_stream_queue_buffer(stream, newest);
        newest = buffer;
        newest_picture = picture;
      } else {
        pw_stream_queue_buffer(stream, buffer);
      }
    }
    if (newest == nullptr) return;
    // Offer hands back the tag of the buffer it held until now, or a null tag when it held none.
    if (const NewestPicture::BufferTag previous = picture.Offer(newest, newest_picture)) {
      pw_stream_queue_buffer(stream, static_cast<pw_buffer*>(const_cast<void*>(previous)));
    }
    if (!had_picture) {
      had_picture = true;
      if (events.first_picture) events.first_picture();
    }
  }

  bool PictureOf(const spa_buffer* buffer, StreamPicture& result) const {
    // A format must have been accepted in OnParam first; until then no buffer yields a picture.
    if (!pixels || buffer->n_datas < 1) return false;
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) return false;
    const spa_data& data = buffer->datas[0];
    // Only memfd or plain memory is read. MAP_BUFFERS in the constructor makes a memfd's data
    // pointer usable here.
    if ((data.type != SPA_DATA_MemFd && data.type != SPA_DATA_MemPtr) || data.data == nullptr || data.maxsize == 0) {
      return false;
    }
    const spa_chunk* chunk = data.chunk;
    // An empty chunk is a pointer-only update.
    if (chunk == nullptr || chunk->size == 0 || (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0 || chunk->stride < 0) {
      return false;
    }
    result.memory = static_cast<const std::uint8_t*>(data.data);
    result.memory_size = data.maxsize;
    // A wrapped offset keeps the start inside the block: with maxsize 1000 and offset 1000 it
    // becomes 0.
    result.offset = chunk->offset % data.maxsize;
    result.width = width;
    result.height = height;
    // A stride of 0 means tightly packed rows: a width of 1920 gives 1920 * kBytesPerPixel.
    result.stride =
        chunk->stride > 0 ? static_cast<std::size_t>(chunk->stride) : static_cast<std::size_t>(width) * kBytesPerPixel;
    result.pixels = *pixels;
    // Whether the rows fit inside memory_size is decided by FitsInMemory, and a picture that does
    // not fit is dropped.
    return FitsInMemory(result);
  }

  void ReadPointer(const spa_buffer* buffer) {
    const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
    if (meta == nullptr || meta->data == nullptr || meta->size < sizeof(spa_meta_cursor)) return;
    const auto* cursor = static_cast<const spa_meta_cursor*>(meta->data);
    // An invalid cursor hides the pointer and leaves its image and position as they were.
    if (!spa_meta_cursor_is_valid(cursor)) {
      picture.HidePointer();  // off this monitor, or hidden
      return;
    }
    // A bitmap_offset smaller than the cursor struct, such as 0, carries no new image: only the
    // position is updated.
    if (cursor->bitmap_offset >= sizeof(spa_meta_cursor) &&
        std::size_t{cursor->bitmap_offset} + sizeof(spa_meta_bitmap) <= meta->size) {
      // A new image. One without pixels (GNOME sends such when the pointer
      // has no image) shows nothing.
      const auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, const spa_meta_bitmap);
      const std::optional<CursorPixels> layout = CursorPixelsOf(bitmap->format);
      const std::size_t bitmap_width = bitmap->size.width, bitmap_height = bitmap->size.height;
      const std::size_t stride = bitmap->stride > 0 ? static_cast<std::size_t>(bitmap->stride) : 0;
      CursorImage image;
      // The last byte read is bitmap_offset + offset + (height - 1) * stride + width * 4. For a 32
      // by 32 image with stride 128, bitmap_offset 40 and offset 20, that is 4156, which
      // meta->size must reach. Any failed check leaves the image empty, which clears the shown
      // image.
      if (layout && bitmap->offset >= sizeof(spa_meta_bitmap) && bitmap_width > 0 && bitmap_height > 0 &&
          bitmap_width <= kLargestPointer && bitmap_height <= kLargestPointer && stride >= bitmap_width * 4 &&
          stride <= kLargestPointer * 4 &&
          std::size_t{cursor->bitmap_offset} + bitmap->offset + (bitmap_height - 1) * stride + bitmap_width * 4 <=
              meta->size) {
        image = ToCursorImage({SPA_PTROFF(bitmap, bitmap->offset, const std::uint8_t), static_cast<int>(bitmap_width),
                               static_cast<int>(bitmap_height), stride, *layout},
                              cursor->hotspot.x, cursor->hotspot.y);
      }
      picture.ChangePointerImage(std::move(image));
    }
    picture.MovePointer({cursor->position.x, cursor->position.y});
  }

  NewestPicture& picture;
  const Events events;
  std::uint32_t node = 0;
  pw_core* core = nullptr;
  spa_hook core_listener{};
  pw_registry* registry = nullptr;
  spa_hook registry_listener{};
  pw_stream* stream = nullptr;
  spa_hook stream_listener{};
  std::optional<StreamPixels> pixels;
  int width = 0;
  int height = 0;
  bool had_picture = false;
  bool stopped = false;
};

ScreenStream::ScreenStream(pw_context* context, int fd, std::uint32_t node, int interval_ms, NewestPicture& picture,
                           Events events)
    : connection_(std::make_unique<Connection>(picture, std::move(events))) {
  Connection& c = *connection_;
  // A negative fd falls back to the default PipeWire daemon instead of the portal's socket.
  c.core = fd >= 0 ? pw_context_connect_fd(context, fd, nullptr, 0) : pw_context_connect(context, nullptr, 0);
  if (c.core == nullptr) {
    throw std::runtime_error(std::string("Cannot connect to the screen's PipeWire stream: ") + std::strerror(errno));
  }
  // The event tables are static, shared by every stream; only the version and the handled
  // callbacks are set.
  static const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = &Connection::OnCoreError;
    return events;
  }();
  pw_core_add_listener(c.core, &c.core_listener, &kCoreEvents, &c);
  // OnGlobalRemove compares removed ids against this, so a registry event before it was set would
  // match nothing.
  c.node = node;
  c.registry = pw_core_get_registry(c.core, PW_VERSION_REGISTRY, 0);
  if (c.registry == nullptr) {
    throw std::runtime_error(std::string("Cannot watch the screen's PipeWire stream: ") + std::strerror(errno));
  }
  static const pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global_remove = &Connection::OnGlobalRemove;
    return events;
  }();
  pw_registry_add_listener(c.registry, &c.registry_listener, &kRegistryEvents, &c);
  c.stream = pw_stream_new(c.core, "Pelvar Screen Sharing",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (c.stream == nullptr) {
    throw std::runtime_error(std::string("Cannot make the screen's PipeWire stream: ") + std::strerror(errno));
  }
  static const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &Connection::OnState;
    events.param_changed = &Connection::OnParam;
    events.remove_buffer = &Connection::OnRemoveBuffer;
    events.process = &Connection::OnProcess;
    return events;
  }();
  pw_stream_add_listener(c.stream, &c.stream_listener, &kStreamEvents, &c);
  // The two numbers set a limit of 1000 / interval_ms pictures a second, so 500 ms gives 2; an
  // interval below 1 is raised to 1.
  std::uint8_t buffer[PELVAR_PARAMS_BUFFER_SIZE];
  const spa_pod* params[1] = {
      pelvar_build_enum_format(buffer, sizeof buffer, 1000, static_cast<std::uint32_t>(std::max(1, interval_ms)))};
  // AUTOCONNECT targets the portal's node directly, and MAP_BUFFERS maps memfd buffers so
  // PictureOf can read them.
  const int result = pw_stream_connect(
      c.stream, PW_DIRECTION_INPUT, node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  if (result < 0) {
    throw std::runtime_error(std::string("Cannot connect the screen's PipeWire stream: ") + std::strerror(-result));
  }
}

// All teardown happens in Connection's destructor.
ScreenStream::~ScreenStream() = default;

}  // namespace pelvar::capture

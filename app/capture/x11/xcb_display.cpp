#include "app/capture/x11/xcb_display.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "app/capture/pixel_format.h"
#include "app/capture/x11/malloc_owned.h"
#include "common/system_reason.h"

namespace pelvar::capture {

namespace {

// xcb replies, events and errors are malloc'ed and given to the caller.
template <typename T>
using Owned = MallocOwned<T>;

struct Disconnect {
  void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};
using ConnectionHandle = std::unique_ptr<xcb_connection_t, Disconnect>;

std::string ConnectionErrorText(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "the socket failed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "a request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name is not valid";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the display has no such screen";
    default:
      return "error " + std::to_string(code);
  }
}

[[noreturn]] void ThrowConnectionLost(xcb_connection_t* connection) {
  throw DisplayConnectionLost("The connection to the X display broke (" +
                              ConnectionErrorText(xcb_connection_has_error(connection)) + ")");
}

// Waits for the reply to one request. Returns it, or null when the server
// answered with an error (its code goes to *error_code). Throws
// DisplayConnectionLost when the connection broke.
template <typename Reply, typename Cookie>
Owned<Reply> Await(xcb_connection_t* connection, Reply* (*wait)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                   Cookie cookie, int* error_code = nullptr) {
  xcb_generic_error_t* raw_error = nullptr;
  Owned<Reply> reply(wait(connection, cookie, &raw_error));
  Owned<xcb_generic_error_t> error(raw_error);
  if (!reply) {
    if (xcb_connection_has_error(connection)) ThrowConnectionLost(connection);
    if (error_code != nullptr) *error_code = error ? error->error_code : 0;
  }
  return reply;
}

// A System V shared memory segment that the X server copies the screen into.
// Mode 0600: besides this user, only the server may attach it, and the server
// checks the client's credentials against that mode. The segment's id is
// removed as soon as the server has attached it (or refused), so the memory
// goes away with its last user even when this process dies.
class SharedSegment {
 public:
  // Creates and attaches `size` bytes here. Throws std::runtime_error when
  // the system refuses.
  SharedSegment(xcb_connection_t* connection, std::size_t size) : connection_(connection), size_(size) {
    id_ = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id_ < 0) throw std::runtime_error("Unable to create shared memory: " + SystemReason(errno));
    void* address = ::shmat(id_, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      const int error = errno;
      RemoveId();
      throw std::runtime_error("Unable to attach shared memory: " + SystemReason(error));
    }
    address_ = static_cast<std::uint8_t*>(address);
  }

  ~SharedSegment() {
    if (attached_in_server_ && !xcb_connection_has_error(connection_)) {
      xcb_shm_detach(connection_, server_id_);
      xcb_flush(connection_);
    }
    RemoveId();
    if (address_ != nullptr) ::shmdt(address_);
  }
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  // Lets the server attach the segment. False when it refuses (a display on
  // another machine, another IPC namespace). Throws DisplayConnectionLost.
  bool AttachInServer() {
    server_id_ = xcb_generate_id(connection_);
    if (server_id_ == static_cast<xcb_shm_seg_t>(-1)) ThrowConnectionLost(connection_);
    const xcb_void_cookie_t cookie =
        xcb_shm_attach_checked(connection_, server_id_, static_cast<std::uint32_t>(id_), /*read_only=*/0);
    Owned<xcb_generic_error_t> error(xcb_request_check(connection_, cookie));
    RemoveId();
    if (xcb_connection_has_error(connection_)) ThrowConnectionLost(connection_);
    attached_in_server_ = !error;
    return attached_in_server_;
  }

  std::uint8_t* data() const { return address_; }
  std::size_t size() const { return size_; }
  xcb_shm_seg_t server_id() const { return server_id_; }

 private:
  void RemoveId() {
    if (id_ >= 0) ::shmctl(id_, IPC_RMID, nullptr);
    id_ = -1;
  }

  xcb_connection_t* connection_;
  std::size_t size_;
  int id_ = -1;
  std::uint8_t* address_ = nullptr;
  xcb_shm_seg_t server_id_ = 0;
  bool attached_in_server_ = false;
};

struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const Area&, const Area&) = default;
};

}  // namespace

struct XcbDisplay::Connection {
  explicit Connection(const std::string& name);
  xcb_connection_t* get() const { return handle.get(); }
  // Reads what the server sent; throws DisplayConnectionLost when the
  // connection broke. Notes damage to the screen.
  void ThrowIfBroken();
  // The primary display's area: GetGeometry and (when RandR 1.5 is there)
  // GetMonitors, both sent before waiting for either.
  Area AskPrimaryArea();
  // Makes sure a shared segment of `size` bytes is attached; false when
  // shared memory cannot be used.
  bool PrepareSegment(std::size_t size);

  ConnectionHandle handle;
  xcb_window_t root = 0;
  PixelFormat format;
  int scanline_pad = 32;
  std::optional<PixelConverter> converter;  // set when the format is not the frame's
  bool shared_memory = false;
  bool randr_monitors = false;
  bool xfixes = false;
  // DAMAGE: a damage object on the root window, reporting when its region
  // becomes non-empty; `damaged` once that was reported since the last
  // Subtract, which each grab sends before its GetImage.
  std::uint8_t damage_event = 0;  // the code of DamageNotify, 0 without DAMAGE
  xcb_damage_damage_t damage = 0;
  bool damaged = true;
  std::optional<Area> grabbed_area;  // the area of the last grab
  std::optional<Area> asked_area;    // the area ChangeSinceLastGrab has just read, for the grab to use
  std::optional<xcb_xfixes_get_cursor_image_cookie_t> pointer_request;  // sent, reply not read yet
  std::unique_ptr<SharedSegment> segment;
  Owned<xcb_get_image_reply_t> image;  // the last plain GetImage, which the frame may point into
  Frame converted;
};

XcbDisplay::Connection::Connection(const std::string& name) {
  int screen_number = 0;
  handle.reset(xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_number));
  if (const int code = xcb_connection_has_error(get())) {
    throw std::runtime_error("Unable to connect to the X display \"" + name + "\": " + ConnectionErrorText(code));
  }
  xcb_connection_t* connection = get();
  const xcb_setup_t* setup = xcb_get_setup(connection);

  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0)
    throw std::runtime_error("The X display \"" + name + "\" has no screen " + std::to_string(screen_number));
  const xcb_screen_t* screen = screens.data;
  root = screen->root;

  const xcb_visualtype_t* visual = nullptr;
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0 && visual == nullptr;
       xcb_depth_next(&depths)) {
    if (depths.data->depth != screen->root_depth) continue;
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id == screen->root_visual) {
        visual = visuals.data;
        break;
      }
    }
  }
  if (visual == nullptr ||
      (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR && visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)) {
    throw std::runtime_error("Unsupported screen format: depth " + std::to_string(screen->root_depth) +
                             " without a true-colour visual");
  }
  format.red_mask = visual->red_mask;
  format.green_mask = visual->green_mask;
  format.blue_mask = visual->blue_mask;
  format.bits_per_pixel = 0;
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0; xcb_format_next(&formats)) {
    if (formats.data->depth == screen->root_depth) {
      format.bits_per_pixel = formats.data->bits_per_pixel;
      scanline_pad = formats.data->scanline_pad;
    }
  }
  if (scanline_pad <= 0 || scanline_pad % 8 != 0) throw std::runtime_error("Unsupported screen format: scanline pad");
  format.most_significant_byte_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  if (!IsFrameLayout(format)) converter.emplace(format);  // throws for formats it cannot read

  // Ask about all three extensions at once, then negotiate their versions
  // (XFixes and RandR answer nothing else before that).
  xcb_prefetch_extension_data(connection, &xcb_shm_id);
  xcb_prefetch_extension_data(connection, &xcb_randr_id);
  xcb_prefetch_extension_data(connection, &xcb_xfixes_id);
  xcb_prefetch_extension_data(connection, &xcb_damage_id);
  const auto present = [connection](xcb_extension_t* extension) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, extension);
    return data != nullptr && data->present;
  };
  const bool has_shm = present(&xcb_shm_id);
  const bool has_randr = present(&xcb_randr_id);
  const bool has_xfixes = present(&xcb_xfixes_id);
  const bool has_damage = has_xfixes && present(&xcb_damage_id);  // DAMAGE regions are XFixes regions
  if (xcb_connection_has_error(connection)) ThrowConnectionLost(connection);

  xcb_shm_query_version_cookie_t shm_cookie{};
  xcb_randr_query_version_cookie_t randr_cookie{};
  xcb_xfixes_query_version_cookie_t xfixes_cookie{};
  xcb_damage_query_version_cookie_t damage_cookie{};
  if (has_shm) shm_cookie = xcb_shm_query_version(connection);
  if (has_randr) randr_cookie = xcb_randr_query_version(connection, 1, 5);
  if (has_xfixes) xfixes_cookie = xcb_xfixes_query_version(connection, 4, 0);
  if (has_damage) damage_cookie = xcb_damage_query_version(connection, 1, 1);
  if (has_shm) shared_memory = Await(connection, xcb_shm_query_version_reply, shm_cookie) != nullptr;
  if (has_randr) {
    const auto version = Await(connection, xcb_randr_query_version_reply, randr_cookie);
    // Monitors, each with its area and the primary flag, came with RandR 1.5
    // (X.Org 1.18); older servers get the whole root window.
    randr_monitors =
        version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
  }
  if (has_xfixes) xfixes = Await(connection, xcb_xfixes_query_version_reply, xfixes_cookie) != nullptr;
  if (has_damage && xfixes && Await(connection, xcb_damage_query_version_reply, damage_cookie)) {
    // Damage to the root window includes what is drawn into the windows on
    // it: the whole screen. One event when the region becomes non-empty is
    // all a tick needs to know.
    damage = xcb_generate_id(connection);
    if (damage == static_cast<xcb_damage_damage_t>(-1)) ThrowConnectionLost(connection);
    const xcb_void_cookie_t created =
        xcb_damage_create_checked(connection, damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    Owned<xcb_generic_error_t> error(xcb_request_check(connection, created));
    if (xcb_connection_has_error(connection)) ThrowConnectionLost(connection);
    if (!error) damage_event = xcb_get_extension_data(connection, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
  }
}

void XcbDisplay::Connection::ThrowIfBroken() {
  // The only events asked for are DAMAGE's; anything else waiting is a stray
  // error or the end of the connection. Reading lets xcb notice a closed
  // socket.
  while (Owned<xcb_generic_event_t> event{xcb_poll_for_event(get())}) {
    if (damage_event != 0 && (event->response_type & 0x7f) == damage_event) damaged = true;
  }
  if (xcb_connection_has_error(get())) ThrowConnectionLost(get());
}

Area XcbDisplay::Connection::AskPrimaryArea() {
  xcb_connection_t* connection = get();
  const xcb_get_geometry_cookie_t geometry_cookie = xcb_get_geometry(connection, root);
  xcb_randr_get_monitors_cookie_t monitors_cookie{};
  if (randr_monitors) monitors_cookie = xcb_randr_get_monitors(connection, root, /*get_active=*/1);
  int error = 0;
  const auto geometry = Await(connection, xcb_get_geometry_reply, geometry_cookie, &error);
  const auto monitors = randr_monitors ? Await(connection, xcb_randr_get_monitors_reply, monitors_cookie)
                                       : Owned<xcb_randr_get_monitors_reply_t>();
  if (!geometry) throw std::runtime_error("Unable to read the screen's size (X error " + std::to_string(error) + ")");
  const Area whole{0, 0, geometry->width, geometry->height};
  if (!monitors) return whole;
  for (auto monitor = xcb_randr_get_monitors_monitors_iterator(monitors.get()); monitor.rem > 0;
       xcb_randr_monitor_info_next(&monitor)) {
    if (!monitor.data->primary) continue;
    // Only what lies on the root window can be read.
    const int left = std::max<int>(monitor.data->x, 0);
    const int top = std::max<int>(monitor.data->y, 0);
    const int right = std::min<int>(monitor.data->x + monitor.data->width, whole.width);
    const int bottom = std::min<int>(monitor.data->y + monitor.data->height, whole.height);
    if (right > left && bottom > top) return {left, top, right - left, bottom - top};
  }
  return whole;
}

bool XcbDisplay::Connection::PrepareSegment(std::size_t size) {
  if (!shared_memory) return false;
  if (segment && segment->size() == size) return true;
  segment.reset();
  try {
    auto fresh = std::make_unique<SharedSegment>(get(), size);
    if (fresh->AttachInServer()) {
      segment = std::move(fresh);
      return true;
    }
  } catch (const DisplayConnectionLost&) {
    throw;
  } catch (const std::runtime_error&) {
    // The system has no shared memory to spare: plain GetImage still works.
  }
  shared_memory = false;
  return false;
}

XcbDisplay::XcbDisplay(const std::string& name) : connection_(std::make_unique<Connection>(name)) {}

XcbDisplay::~XcbDisplay() = default;

bool XcbDisplay::Connected() {
  try {
    connection_->ThrowIfBroken();
    return true;
  } catch (const DisplayConnectionLost&) {
    return false;
  }
}

bool XcbDisplay::UsesSharedMemory() const { return connection_->shared_memory; }

bool XcbDisplay::HasPointerImages() const { return connection_->xfixes; }

bool XcbDisplay::TellsChanges() const { return connection_->damage_event != 0; }

ScreenChange XcbDisplay::ChangeSinceLastGrab() {
  Connection& display = *connection_;
  if (display.damage_event == 0) return ScreenChange::kUnknown;
  display.ThrowIfBroken();
  // The area's round trip also brings every DamageNotify the server sent
  // before it answered: events and replies arrive in the order they were
  // made. So whatever was drawn before that moment counts now, and anything
  // drawn later is reported to the next call.
  const Area area = display.AskPrimaryArea();
  display.ThrowIfBroken();
  if (display.damaged || display.grabbed_area != area) {
    display.asked_area = area;  // for the grab that follows
    return ScreenChange::kChanged;
  }
  return ScreenChange::kUnchanged;
}

GrabbedFrame XcbDisplay::Grab() {
  Connection& display = *connection_;
  xcb_connection_t* connection = display.get();
  display.ThrowIfBroken();
  if (display.damage_event != 0) {
    // Before the pixels are read: what is drawn after this point is damage
    // for the next tick, what was drawn before is in this grab.
    xcb_damage_subtract(connection, display.damage, XCB_NONE, XCB_NONE);
    display.damaged = false;
  }
  // Both questions go out at once (with a pointer request, if one waits):
  // one round trip for the area (unless ChangeSinceLastGrab has just read
  // it), one for the pixels.
  const Area area = display.asked_area ? *display.asked_area : display.AskPrimaryArea();
  display.asked_area.reset();
  display.grabbed_area.reset();
  const std::size_t bits_per_row =
      static_cast<std::size_t>(area.width) * static_cast<std::size_t>(display.format.bits_per_pixel);
  const std::size_t pad = static_cast<std::size_t>(display.scanline_pad);
  const std::size_t stride = (bits_per_row + pad - 1) / pad * pad / 8;
  const std::size_t size = stride * static_cast<std::size_t>(area.height);

  const std::uint8_t* data = nullptr;
  int error = 0;
  if (display.PrepareSegment(size)) {
    const auto reply =
        Await(connection, xcb_shm_get_image_reply,
              xcb_shm_get_image(connection, display.root, static_cast<std::int16_t>(area.x),
                                static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                                static_cast<std::uint16_t>(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                display.segment->server_id(), 0),
              &error);
    if (!reply) throw std::runtime_error("Unable to read the screen (X error " + std::to_string(error) + ")");
    data = display.segment->data();
  } else {
    display.image.reset();
    display.image =
        Await(connection, xcb_get_image_reply,
              xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, display.root, static_cast<std::int16_t>(area.x),
                            static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                            static_cast<std::uint16_t>(area.height), ~0u),
              &error);
    if (!display.image) throw std::runtime_error("Unable to read the screen (X error " + std::to_string(error) + ")");
    if (static_cast<std::size_t>(xcb_get_image_data_length(display.image.get())) < size) {
      throw std::runtime_error("Unable to read the screen: the server sent a short image");
    }
    data = xcb_get_image_data(display.image.get());
  }

  display.grabbed_area = area;
  const Point origin{area.x, area.y};
  if (!display.converter) {
    return {FrameView{const_cast<std::uint8_t*>(data), area.width, area.height, stride}, origin};
  }
  display.converted.Resize(area.width, area.height);
  display.converter->Convert(data, stride, display.converted.View());
  return {display.converted.View(), origin};
}

void XcbDisplay::RequestPointer() {
  Connection& display = *connection_;
  if (!display.xfixes || xcb_connection_has_error(display.get())) return;
  if (display.pointer_request) xcb_discard_reply(display.get(), display.pointer_request->sequence);
  display.pointer_request = xcb_xfixes_get_cursor_image(display.get());
}

std::optional<Pointer> XcbDisplay::ReadPointer() {
  Connection& display = *connection_;
  if (!display.xfixes) return std::nullopt;
  if (!display.pointer_request) {
    display.ThrowIfBroken();
    RequestPointer();
  }
  const xcb_xfixes_get_cursor_image_cookie_t cookie = *display.pointer_request;
  display.pointer_request.reset();
  const auto reply = Await(display.get(), xcb_xfixes_get_cursor_image_reply, cookie);
  if (!reply) return std::nullopt;
  const int length = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
  if (length != reply->width * reply->height) return std::nullopt;
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  Pointer pointer;
  pointer.position = {reply->x, reply->y};
  pointer.image.width = reply->width;
  pointer.image.height = reply->height;
  pointer.image.hot_x = reply->xhot;
  pointer.image.hot_y = reply->yhot;
  pointer.image.argb.assign(pixels, pixels + length);
  return pointer;
}

}  // namespace pelvar::capture

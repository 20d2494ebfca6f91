/*
 * Drives a test X server over XCB so that tests can put known pixels, a known cursor and a known
 * pointer position on its screen and read back what XFixes and RandR then report. The constructor
 * connects, takes the root visual's colour masks, creates one graphics context and negotiates
 * XFixes; the drawing methods then share that connection and context through State. Requests whose
 * failure matters are sent checked, so State::Check turns an X error into std::runtime_error at
 * the call that caused it, and Sync waits for the server without a reply of interest. The
 * connection closes when State is destroyed.
 */
#include "tests/capture/x_screen.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <stdexcept>

#include "app/capture/x11/malloc_owned.h"

namespace pelvar::test {

namespace {

// XCB hands its replies and errors to the caller to free; each one here is held in Owned so that
// it goes at the end of its scope, thrown exceptions included.
template <typename T>
using Owned = capture::MallocOwned<T>;

// Maps an 8-bit channel onto the bits of `mask`, rounding to nearest: the mask's low zero bits
// give the shift and its width gives the top value. For 0xF800 the shift is 11 and the top 31, so
// 255 gives (7905 + 127) / 255 = 31, i.e. 0xF800, and 128 gives 4095 / 255 = 16. For 0xFF0000 the
// top is 255 and every value maps to itself.
std::uint32_t Scale(std::uint8_t value, std::uint32_t mask) {
  const int shift = std::countr_zero(mask);
  const std::uint32_t max = mask >> shift;
  return ((value * max + 127) / 255) << shift;
}

}  // namespace

// Everything the client needs between calls: the connection, the screen it chose, the context used
// for fills and images, and the root visual's channel masks.
struct XScreen::State {
  xcb_connection_t* connection = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_gcontext_t gc = 0;
  // Stay zero when no visual of the screen matches the root visual.
  std::uint32_t masks[3] = {};  // red, green, blue
  ~State() {
    if (connection != nullptr) xcb_disconnect(connection);
  }
  // Blocks until the server has answered the checked request behind `cookie`; an error carries its
  // X error code into the exception text.
  void Check(xcb_void_cookie_t cookie, const char* what) const {
    Owned<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
    if (error)
      throw std::runtime_error(std::string(what) + " failed with X error " + std::to_string(error->error_code));
  }
};

// state_ exists before xcb_connect, so when a later step throws, the member's destruction still
// runs ~State and disconnects. xcb_connect returns a connection object even on failure, which is
// why the error is read with xcb_connection_has_error rather than by a null test.
XScreen::XScreen(const std::string& display) : state_(std::make_unique<State>()) {
  int screen_number = 0;
  state_->connection = xcb_connect(display.c_str(), &screen_number);
  if (xcb_connection_has_error(state_->connection)) throw std::runtime_error("cannot connect to " + display);
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(state_->connection));
  // xcb_connect reports the screen the display name selects, e.g. 0 for ":1"; the roots iterator
  // is advanced that many times to reach it.
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
  state_->screen = screens.data;
  // Walks every depth's visuals to find the root visual; on a 16-bit screen this yields masks
  // 0xF800, 0x07E0 and 0x001F, which Fill then uses.
  for (auto depths = xcb_screen_allowed_depths_iterator(state_->screen); depths.rem > 0; xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id == state_->screen->root_visual) {
        state_->masks[0] = visuals.data->red_mask;
        state_->masks[1] = visuals.data->green_mask;
        state_->masks[2] = visuals.data->blue_mask;
      }
    }
  }
  // The context is made on the root window, so it suits everything drawn on the root at the
  // screen's depth.
  state_->gc = xcb_generate_id(state_->connection);
  state_->Check(xcb_create_gc_checked(state_->connection, state_->gc, state_->screen->root, 0, nullptr), "CreateGC");
  // The extension is only queried when the server lists it, so a server started without XFixes
  // still connects.
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(state_->connection, &xcb_xfixes_id);
  if (xfixes != nullptr && xfixes->present) {
    xcb_xfixes_query_version(state_->connection, 4, 0);  // XFixes answers nothing before this
  }
}

XScreen::~XScreen() = default;

// These read the setup data received at connection; no request is sent.
int XScreen::width() const { return state_->screen->width_in_pixels; }
int XScreen::height() const { return state_->screen->height_in_pixels; }
int XScreen::depth() const { return state_->screen->root_depth; }

// The foreground is changed before the fill, so the pixel value applies to this rectangle and to
// any later use of the context until changed again.
void XScreen::FillPixel(int x, int y, int width, int height, std::uint32_t pixel) {
  xcb_change_gc(state_->connection, state_->gc, XCB_GC_FOREGROUND, &pixel);
  const xcb_rectangle_t rectangle{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                  static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
  state_->Check(xcb_poly_fill_rectangle_checked(state_->connection, state_->screen->root, state_->gc, 1, &rectangle),
                "PolyFillRectangle");
}

// Builds the raw pixel by OR-ing the three scaled channels, e.g. (255, 0, 0) on a 16-bit screen
// gives 0xF800.
void XScreen::Fill(int x, int y, int width, int height, Rgb colour) {
  FillPixel(x, y, width, height,
            Scale(colour.red, state_->masks[0]) | Scale(colour.green, state_->masks[1]) |
                Scale(colour.blue, state_->masks[2]));
}

void XScreen::PutRgb(int x, int y, int width, int height, const std::vector<std::uint8_t>& rgb) {
  // The strip below is built as four bytes per pixel, which matches only 24-bit screens.
  if (depth() != 24) throw std::runtime_error("PutRgb needs a 24-bit screen");
  // One request must stay below the server's limit (in 4-byte units).
  const std::size_t limit = xcb_get_maximum_request_length(state_->connection) * 4 - 64;
  // Rows are sent in strips so that no PutImage exceeds the server's request size; 64 bytes are
  // left for the request header. If the server allowed 65535 units, the limit would be 262076
  // bytes and a 640-wide image would go 102 rows at a time; a row too wide for one request is
  // still sent alone.
  const int rows_per_request = std::max<int>(1, static_cast<int>(limit / (static_cast<std::size_t>(width) * 4)));
  std::vector<std::uint8_t> strip;
  for (int top = 0; top < height; top += rows_per_request) {
    const int rows = std::min(rows_per_request, height - top);
    // Zero-filled each time so the fourth byte of every pixel is 0.
    strip.assign(static_cast<std::size_t>(width) * rows * 4, 0);
    for (int row = 0; row < rows; ++row) {
      for (int column = 0; column < width; ++column) {
        // `rgb` must hold at least width x height x 3 bytes; each pixel is written as blue, green,
        // red, pad, the byte order of 0x00RRGGBB on a little-endian machine.
        const std::uint8_t* in = &rgb[(static_cast<std::size_t>(top + row) * width + column) * 3];
        std::uint8_t* out = &strip[(static_cast<std::size_t>(row) * width + column) * 4];
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      }
    }
    // The strip lands at y + top, so successive strips stack down the rectangle.
    state_->Check(xcb_put_image_checked(state_->connection, XCB_IMAGE_FORMAT_Z_PIXMAP, state_->screen->root, state_->gc,
                                        static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows),
                                        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y + top), 0, 24,
                                        static_cast<std::uint32_t>(strip.size()), strip.data()),
                  "PutImage");
  }
}

void XScreen::WarpPointer(int x, int y) {
  state_->Check(xcb_warp_pointer_checked(state_->connection, XCB_NONE, state_->screen->root, 0, 0, 0, 0,
                                         static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)),
                "WarpPointer");
}

void XScreen::SetRootCursor(const std::vector<std::string>& rows, int hot_x, int hot_y, Rgb foreground,
                            Rgb background) {
  xcb_connection_t* connection = state_->connection;
  const int height = static_cast<int>(rows.size());
  const int width = static_cast<int>(rows.at(0).size());
  // Two 1-bit pixmaps make the cursor: the mask says which pixels show, the source which of those
  // take the foreground. rows.at(0) throws std::out_of_range for an empty list, and .at below
  // throws for a row shorter than the first.
  const xcb_pixmap_t source = xcb_generate_id(connection);
  const xcb_pixmap_t mask = xcb_generate_id(connection);
  xcb_create_pixmap(connection, 1, source, state_->screen->root, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height));
  xcb_create_pixmap(connection, 1, mask, state_->screen->root, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height));
  const xcb_gcontext_t bit_gc = xcb_generate_id(connection);
  std::uint32_t zero = 0;
  // The context is made on the 1-bit source pixmap, so it can draw on both pixmaps; starting with
  // foreground 0 clears them, leaving every pixel transparent and background.
  xcb_create_gc(connection, bit_gc, source, XCB_GC_FOREGROUND, &zero);
  const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
  xcb_poly_fill_rectangle(connection, source, bit_gc, 1, &all);
  xcb_poly_fill_rectangle(connection, mask, bit_gc, 1, &all);
  std::vector<xcb_point_t> shown, foreground_points;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const char kind = rows[static_cast<std::size_t>(y)].at(static_cast<std::size_t>(x));
      const xcb_point_t point{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)};
      // 'F' and 'B' both show, so both go into the mask; only 'F' sets the source bit that selects
      // the foreground colour.
      if (kind == 'F' || kind == 'B') shown.push_back(point);
      if (kind == 'F') foreground_points.push_back(point);
    }
  }
  std::uint32_t one = 1;
  // The same context now writes 1 bits.
  xcb_change_gc(connection, bit_gc, XCB_GC_FOREGROUND, &one);
  if (!shown.empty()) {
    xcb_poly_point(connection, XCB_COORD_MODE_ORIGIN, mask, bit_gc, static_cast<std::uint32_t>(shown.size()),
                   shown.data());
  }
  if (!foreground_points.empty()) {
    xcb_poly_point(connection, XCB_COORD_MODE_ORIGIN, source, bit_gc,
                   static_cast<std::uint32_t>(foreground_points.size()), foreground_points.data());
  }
  const xcb_cursor_t cursor = xcb_generate_id(connection);
  // Widens 8-bit channels to the 16 bits CreateCursor takes: 255 becomes 65535 and 128 becomes
  // 32896.
  const auto wide = [](std::uint8_t value) { return static_cast<std::uint16_t>(value * 257); };
  state_->Check(xcb_create_cursor_checked(connection, cursor, source, mask, wide(foreground.red),
                                          wide(foreground.green), wide(foreground.blue), wide(background.red),
                                          wide(background.green), wide(background.blue),
                                          static_cast<std::uint16_t>(hot_x), static_cast<std::uint16_t>(hot_y)),
                "CreateCursor");
  state_->Check(xcb_change_window_attributes_checked(connection, state_->screen->root, XCB_CW_CURSOR, &cursor),
                "ChangeWindowAttributes");
  // Freeing drops only this client's IDs: the root window keeps the cursor it was given, and the
  // cursor keeps its own copy of the pixmaps' bits.
  xcb_free_cursor(connection, cursor);
  xcb_free_gc(connection, bit_gc);
  xcb_free_pixmap(connection, source);
  xcb_free_pixmap(connection, mask);
  // Makes the new cursor visible to other clients, such as the capture, before returning.
  Sync();
}

// Needs the XFixes version negotiated in the constructor; x and y are the pointer position, not
// the image's corner.
CursorReport XScreen::ReadCursor() {
  xcb_generic_error_t* raw_error = nullptr;
  Owned<xcb_xfixes_get_cursor_image_reply_t> reply(xcb_xfixes_get_cursor_image_reply(
      state_->connection, xcb_xfixes_get_cursor_image(state_->connection), &raw_error));
  Owned<xcb_generic_error_t> error(raw_error);
  if (!reply) throw std::runtime_error("XFixes GetCursorImage failed");
  return {reply->x, reply->y, reply->width, reply->height, reply->xhot, reply->yhot};
}

std::vector<int> XScreen::MakeFirstOutputPrimary() {
  xcb_connection_t* connection = state_->connection;
  // RandR 1.3 is asked for because GetScreenResourcesCurrent and SetOutputPrimary belong to it.
  Owned<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 3), nullptr));
  if (!version) throw std::runtime_error("no RandR");
  Owned<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
      connection, xcb_randr_get_screen_resources_current(connection, state_->screen->root), nullptr));
  if (!resources || xcb_randr_get_screen_resources_current_outputs_length(resources.get()) == 0) {
    throw std::runtime_error("RandR lists no output");
  }
  // The first listed output is chosen; its order is the server's.
  const xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(resources.get())[0];
  state_->Check(xcb_randr_set_output_primary_checked(connection, state_->screen->root, output), "SetOutputPrimary");
  Owned<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
      connection, xcb_randr_get_output_info(connection, output, XCB_CURRENT_TIME), nullptr));
  // An output without a CRTC shows nothing, so it has no area to return.
  if (!info || info->crtc == XCB_NONE) throw std::runtime_error("the first output has no CRTC");
  Owned<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
      connection, xcb_randr_get_crtc_info(connection, info->crtc, XCB_CURRENT_TIME), nullptr));
  if (!crtc) throw std::runtime_error("no CRTC information");
  return {crtc->x, crtc->y, crtc->width, crtc->height};
}

// Replies come back in request order, so a reply to this cheap request proves that every request
// sent before it has been handled.
void XScreen::Sync() {
  Owned<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(state_->connection, xcb_get_input_focus(state_->connection), nullptr));
  if (!reply) throw std::runtime_error("the X server does not answer");
}

}  // namespace pelvar::test

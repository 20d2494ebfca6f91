/*
 * Makes a system tray on an X display that clients can find. It connects, creates a 1 x 1
 * input-only window under screen 0's root and gives that window the _NET_SYSTEM_TRAY_S0 selection.
 * It then sends the MANAGER client message to the root, carrying a time, the selection and the
 * owner window. The destructor closes the connection, and the X server then drops the window and
 * its selection ownership.
 */
#include "tests/app/fake_tray.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace pelvar::test {

namespace {

// Interns `name` with only_if_exists 0, so the atom is created if the server lacks it. The reply
// is freed with std::free, and a null reply throws.
xcb_atom_t Atom(xcb_connection_t* connection, const std::string& name) {
  const auto cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str());
  const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
  if (!reply) throw std::runtime_error("cannot intern " + name);
  return reply->atom;
}

}  // namespace

FakeSystemTray::FakeSystemTray(const std::string& display) {
  int screen_number = 0;
  connection_ = xcb_connect(display.c_str(), &screen_number);
  // xcb_connect returns a connection object even when it fails, and that object must still be
  // disconnected.
  if (xcb_connection_has_error(connection_)) {
    xcb_disconnect(connection_);
    throw std::runtime_error("cannot connect to " + display);
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  const xcb_window_t tray = xcb_generate_id(connection_);
  // Placed at (-1, -1), 1 x 1 and input-only, so the tray window never shows.
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, tray, screen->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t selection = Atom(connection_, "_NET_SYSTEM_TRAY_S0");
  xcb_set_selection_owner(connection_, tray, selection, XCB_CURRENT_TIME);

  xcb_client_message_event_t announce{};
  announce.response_type = XCB_CLIENT_MESSAGE;
  announce.format = 32;
  announce.window = screen->root;
  announce.type = Atom(connection_, "MANAGER");
  announce.data.data32[0] = XCB_CURRENT_TIME;
  announce.data.data32[1] = selection;
  announce.data.data32[2] = tray;
  // StructureNotify on the root reaches the clients that wait for a tray manager to appear.
  xcb_send_event(connection_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&announce));
  // Round trip, so the selection is owned before anyone looks for it.
  const auto owner = xcb_get_selection_owner(connection_, selection);
  // The reply is only waited for, then freed; its owner is not checked.
  std::free(xcb_get_selection_owner_reply(connection_, owner, nullptr));
}

FakeSystemTray::~FakeSystemTray() { xcb_disconnect(connection_); }

}  // namespace pelvar::test

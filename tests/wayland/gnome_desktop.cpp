/*
 * Starts and ends a headless GNOME desktop through a session script, drives it through mutter's
 * RemoteDesktop and ScreenCast D-Bus interfaces, and sets up a bare bus and a portal object for
 * tests that need no desktop. HeadlessGnome runs the script as its own process group, waits for
 * the script's "ready" file and reads the clients' environment from it; ColourWindow and
 * DesktopHand both take that environment. DesktopHand's Sessions connects to the desktop's bus on
 * a private GLib main context, opens a remote-desktop session and a screen cast linked to it, and
 * receives frames on a PipeWire thread into a shared newest-picture store that Look polls. The
 * chooser helpers sit on top of Look and find the dialog as a box of light, neutral pixels.
 * EmptyBus runs a dbus-daemon, and FakePortal serves a property-only portal object on a bus such
 * as that one.
 */
#include "tests/wayland/gnome_desktop.h"

// clang-format off
#include <gio/gio.h>
#include <pipewire/pipewire.h>
// clang-format on
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/capture/portal/glib_owners.h"
#include "app/capture/portal/screen_stream.h"
#include "common/unique_fd.h"

namespace pelvar::test {

namespace fs = std::filesystem;

namespace {

// True when some folder of PATH holds a file named `program` that this process may execute. With
// PATH unset, "/usr/bin:/bin" is searched instead, and empty entries are skipped rather than read
// as the current folder.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// True while a process of the group `group` runs (zombies left out).
bool GroupRuns(pid_t group) {
  // Only the numeric entries of /proc are processes. A process that ends during the scan leaves
  // its stat unreadable, and the catch below skips it.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = ReadFile(entry.path() / "stat");
    } catch (const std::exception&) {
      continue;
    }
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    const auto end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) continue;
    // After the last ')' come state, parent pid and process group, in that order. Reading from the
    // last one keeps a command name such as "a) b" from shifting the fields.
    std::istringstream fields(stat.substr(end_of_name + 1));
    char state = 0;
    long parent = 0, process_group = 0;
    fields >> state >> parent >> process_group;
    // The group still runs while any of its members is in a state other than zombie.
    if (process_group == group && state != 'Z') return true;
  }
  return false;
}

std::string SessionScript() { return std::string(PELVAR_SOURCE_DIR) + "/tests/wayland/gnome_session"; }

using capture::GObjectUnref;
using capture::TakeError;
using capture::VariantPtr;

}  // namespace

// Joins the missing program (package) pairs with ", ". With only mutter and gdbus missing, the
// text is "mutter (mutter), gdbus (libglib2.0-bin)". The two portals are looked for at fixed
// paths, not on PATH, and each one's file name stands for its package.
std::string HeadlessGnomeMissing() {
  struct Need {
    const char* program;
    const char* package;
  };
  const Need needs[] = {{"mutter", "mutter"},
                        {"pipewire", "pipewire-bin"},
                        {"wireplumber", "wireplumber"},
                        {"dbus-run-session", "dbus-bin"},
                        {"dbus-update-activation-environment", "dbus-bin"},
                        {"gdbus", "libglib2.0-bin"}};
  std::string missing;
  for (const Need& need : needs) {
    if (!OnPath(need.program))
      missing += std::string(missing.empty() ? "" : ", ") + need.program + " (" + need.package + ")";
  }
  for (const char* portal : {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gnome"}) {
    if (::access(portal, X_OK) != 0) {
      missing += std::string(missing.empty() ? "" : ", ") + portal + " (" + fs::path(portal).filename().string() + ")";
    }
  }
  if (missing.empty()) return {};
  return "a headless GNOME desktop needs what is missing here: " + missing + "; ./scripts/deps installs it";
}

// The script gets the temporary folder and the size written as "WxH", for example "1920x1080".
HeadlessGnome::HeadlessGnome(int width, int height) {
  session_.emplace(
      std::vector<std::string>{SessionScript(), folder_.path(), std::to_string(width) + "x" + std::to_string(height)});
  try {
    // The script gives up on its own after a minute a step; this only
    // bounds a script that hangs, within the test's own time-out.
    const std::string ready = folder_ / "ready";
    // The wait also ends when the script exits, so a failed start does not use up the whole 240
    // seconds.
    WaitUntil([&] { return IsRegularFile(ready) || !session_->Running(); }, 240s);
    if (!IsRegularFile(ready)) {
      std::string logs = session_->Stderr();
      for (const char* name : {"mutter", "pipewire", "wireplumber"})
        logs += "\n--- " + std::string(name) + ":\n" + Log(name);
      throw std::runtime_error("the headless GNOME desktop did not start: " + logs);
    }
    // The ready file holds NAME=VALUE lines, split at the first '='. The line "KEY=a=b" becomes
    // env_["KEY"] = "a=b", a line without '=' is ignored, and a repeated name keeps its last
    // value.
    std::stringstream lines(ReadFile(ready));
    std::string line;
    while (std::getline(lines, line)) {
      const auto equals = line.find('=');
      if (equals != std::string::npos) env_[line.substr(0, equals)] = line.substr(equals + 1);
    }
  } catch (...) {
    // No destructor runs for an object whose constructor throws: what the
    // start left running (PipeWire, WirePlumber, the bus) is ended here.
    EndSession();
    throw;
  }
}

HeadlessGnome::~HeadlessGnome() { EndSession(); }

void HeadlessGnome::EndSession() {
  // Does nothing without a session. Because session_ is reset at the end, a second call, from the
  // destructor for instance, is a no-op.
  if (!session_) return;
  // The whole process group: the session script, the bus and everything the
  // bus started. (Zombies do not count: in a PID namespace of its own the
  // test may be their parent, and they are gone with it.)
  const pid_t group = session_->pid();
  ::kill(-group, SIGTERM);
  // SIGTERM gets ten seconds. After that, SIGKILL goes to the group and the code waits again with
  // WaitUntil's default deadline.
  if (!WaitUntil([group] { return !GroupRuns(group); }, 10s)) {
    ::kill(-group, SIGKILL);
    WaitUntil([group] { return !GroupRuns(group); });
  }
  // Reaps the script itself, which is this process's child.
  session_->WaitForExit();
  session_.reset();
}

// Each value overwrites any existing variable of that name. DISPLAY is dropped, which leaves the
// desktop's Wayland display as the only one named.
void HeadlessGnome::EnterThisProcess() const {
  for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
  ::unsetenv("DISPLAY");
}

// "session" returns the script's stderr, and any other name reads <folder>/<name>.log, for example
// "mutter" reads mutter.log. Any read error gives an empty string, so failure paths can call this
// without a second exception.
std::string HeadlessGnome::Log(const std::string& name) const {
  try {
    if (name == "session") return session_->Stderr();
    return ReadFile(folder_ / (name + ".log"));
  } catch (const std::exception&) {
    return {};
  }
}

// Matches on the file name of each process's exe link. Links this process cannot read set `error`
// and are skipped. Only the signal is sent, with no wait for the program to end, and the call
// throws only when no signal could be delivered.
void HeadlessGnome::EndProgram(const std::string& name) const {
  // Only among this desktop's processes: those of its process group whose
  // executable has that name.
  int ended = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (error || exe.filename() != name) continue;
    // For a process that has already gone, getpgid gives -1, which never equals the session's pid.
    if (::getpgid(std::stoi(pid)) != session_->pid()) continue;
    if (::kill(std::stoi(pid), SIGTERM) == 0) ++ended;
  }
  if (ended == 0) throw std::runtime_error("no " + name + " ran in the desktop");
}

ColourWindow::ColourWindow(const HeadlessGnome& desktop, const std::string& ppm_file, int tick_ms) {
  // With a picture, the arguments read, for example, "--tick-ms 100 --picture x.ppm".
  std::vector<std::string> argv{std::string(PELVAR_COLOUR_WINDOW), "--tick-ms", std::to_string(tick_ms)};
  if (!ppm_file.empty()) {
    argv.push_back("--picture");
    argv.push_back(ppm_file);
  }
  window_.emplace(argv, desktop.Env());
  std::string shown;
  // Waits up to a minute for a first whole line on stdout, or for the window program to exit.
  WaitUntil(
      [&] {
        shown = window_->Stdout();
        return shown.find('\n') != std::string::npos || !window_->Running();
      },
      60s);
  // The first line must start with "shown WxH". "shown 1920x1080" sets width_ to 1920 and height_
  // to 1080. Anything else, including no output from a window that exited, throws with the
  // window's stderr.
  if (std::sscanf(shown.c_str(), "shown %dx%d", &width_, &height_) != 2) {
    throw std::runtime_error("the colour window did not show: " + window_->Stderr());
  }
}

ColourWindow::Colour ColourWindow::At(int x, int y) const {
  // Bit 0 of the index marks the right half and bit 1 the bottom half. On a 1920x1080 window,
  // (1000, 600) gives 1 + 2 = 3, the bottom-right colour. Pixels on the middle lines count as
  // right or bottom.
  const int quarter = (x >= width_ / 2 ? 1 : 0) + (y >= height_ / 2 ? 2 : 0);
  return kQuarterColours[quarter];
}

ColourWindow::Colour PixelAt(const capture::FrameView& frame, int x, int y) {
  // Row(y) points at the start of row y, and each pixel takes kBytesPerPixel bytes. The channel
  // offsets come from capture's constants. x and y must lie inside the frame.
  const std::uint8_t* pixel = frame.Row(y) + static_cast<std::size_t>(x) * capture::kBytesPerPixel;
  return {pixel[capture::kRed], pixel[capture::kGreen], pixel[capture::kBlue]};
}

// Each channel may differ by up to `tolerance`, inclusive, so 0 means an exact match. (220,40,40)
// and (225,38,40) are the same colour at tolerance 5 but not at 4.
bool SameColour(ColourWindow::Colour a, ColourWindow::Colour b, int tolerance) {
  return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
         std::abs(a.blue - b.blue) <= tolerance;
}

// --- The hand and the eye.

struct DesktopHand::Sessions {
  // Pushing a private context as this thread's default ties the connection and the signal
  // subscription to it, so signals arrive only while this code iterates it. It stays pushed until
  // the destructor pops it, so a Sessions must be made and destroyed on the same thread.
  explicit Sessions(const HeadlessGnome& desktop) : context(g_main_context_new()) {
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    bus.reset(g_dbus_connection_new_for_address_sync(
        desktop.Env().at("DBUS_SESSION_BUS_ADDRESS").c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!bus) throw std::runtime_error("cannot reach the desktop's bus: " + TakeError(error));

    // The connector is fetched first because RecordMonitor names the monitor by it.
    const std::string connector = PrimaryConnector();
    // The order matters: create a remote-desktop session, read its SessionId, create a screen cast
    // carrying that id, record the monitor, subscribe, then Start. Only the remote-desktop session
    // is started; the linked cast comes with it, and pointer motion is given relative to its
    // stream.
    VariantPtr reply = Call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                            "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr);
    const gchar* path = nullptr;
    // "&o" borrows the path from the reply, so it is copied into a std::string before `reply` is
    // replaced.
    g_variant_get(reply.get(), "(&o)", &path);
    remote_session = path;
    reply = Call("org.gnome.Mutter.RemoteDesktop", remote_session, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"));
    GVariant* id_variant = nullptr;
    // "(v)" hands over a new reference, which is released once the string has been copied out.
    g_variant_get(reply.get(), "(v)", &id_variant);
    const std::string session_id = g_variant_get_string(id_variant, nullptr);
    g_variant_unref(id_variant);

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "remote-desktop-session-id", g_variant_new_string(session_id.c_str()));
    reply = Call("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
                 "CreateSession", g_variant_new("(@a{sv})", g_variant_builder_end(&properties)));
    g_variant_get(reply.get(), "(&o)", &path);
    cast_session = path;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "cursor-mode", g_variant_new_uint32(0));  // hidden
    reply = Call("org.gnome.Mutter.ScreenCast", cast_session, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                 g_variant_new("(s@a{sv})", connector.c_str(), g_variant_builder_end(&properties)));
    g_variant_get(reply.get(), "(&o)", &path);
    stream_path = path;
    // The subscription is made before Start so that the stream's announcement, sent once the
    // session starts, is not missed. The callback stores the node id through the `this` passed as
    // user data.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus.get(), nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", stream_path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer self) {
          guint32 node_id = 0;
          g_variant_get(parameters, "(u)", &node_id);
          static_cast<Sessions*>(self)->node = node_id;
        },
        this, nullptr);
    Call("org.gnome.Mutter.RemoteDesktop", remote_session, "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr);
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!node && std::chrono::steady_clock::now() < end) g_main_context_iteration(context, FALSE), Pause();
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    if (!node) throw std::runtime_error("mutter's screen cast gave no PipeWire stream");

    // The stream lives on a thread of its own, made, driven and destroyed
    // there; this thread only reads the newest picture.
    UniqueFd socket = ConnectPipeWire(desktop.Env().at("XDG_RUNTIME_DIR") + "/pipewire-0");
    std::promise<void> started;
    std::future<void> started_result = started.get_future();
    // The descriptor moves to the thread by release. `started` is captured by reference, which
    // holds only because this constructor waits on its future before returning. The stream's
    // PipeWire loop, context and stream are all made, iterated and destroyed on that thread.
    viewer = std::thread([this, fd = socket.release(), &started] {
      pw_init(nullptr, nullptr);
      pw_loop* loop = pw_loop_new(nullptr);
      pw_context* pw = pw_context_new(loop, nullptr, 0);
      std::unique_ptr<capture::ScreenStream> stream;
      try {
        // `node` is read only after the wait above has found it set. Frames go into `picture`, the
        // store that Look reads from this thread.
        stream = std::make_unique<capture::ScreenStream>(pw, fd, *node, 100, picture, capture::ScreenStream::Events{});
        started.set_value();
      } catch (...) {
        started.set_exception(std::current_exception());
      }
      pw_loop_enter(loop);
      while (stream && !stopping) pw_loop_iterate(loop, 50);
      stream.reset();
      pw_loop_leave(loop);
      pw_context_destroy(pw);
      pw_loop_destroy(loop);
    });
    try {
      // A construction error is rethrown only after joining. The thread has already skipped its
      // loop by then, and destroying a joinable std::thread would terminate the program.
      started_result.get();
    } catch (...) {
      viewer.join();
      throw;
    }
  }

  // The viewer is stopped first, then the remote-desktop session; its errors are swallowed. The
  // bus goes last, before the context.
  ~Sessions() {
    stopping = true;
    if (viewer.joinable()) viewer.join();
    if (!remote_session.empty()) {
      try {
        Call("org.gnome.Mutter.RemoteDesktop", remote_session, "org.gnome.Mutter.RemoteDesktop.Session", "Stop",
             nullptr);
      } catch (const std::exception&) {
        // The desktop may be gone already.
      }
    }
    bus.reset();
    // Dispatches whatever is still pending on the context, so callbacks queued for the closed
    // connection run before the context is popped and released.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void Pause() { std::this_thread::sleep_for(10ms); }

  // The address starts zeroed, and strncpy copies at most sizeof sun_path - 1 bytes, so the path
  // always ends in NUL. A longer path is cut short and then fails to connect.
  static UniqueFd ConnectPipeWire(const std::string& socket_path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to the desktop's PipeWire at " + socket_path);
    }
    return fd;
  }

  // Synchronous, with a 30 second timeout. A floating `parameters` is consumed by the call.
  // Failures throw, naming the interface and method.
  VariantPtr Call(const char* name, const std::string& path, const char* interface, const char* method,
                  GVariant* parameters) {
    GError* error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus.get(), name, path.c_str(), interface, method, parameters, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error));
    if (!reply) throw std::runtime_error(std::string(interface) + "." + method + " failed: " + TakeError(error));
    return reply;
  }

  // In GetCurrentState's reply, child 1 is the list of monitors. The first field of each monitor
  // is a tuple of four strings, and the connector is the first of these.
  std::string PrimaryConnector() {
    VariantPtr state = Call("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                            "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr);
    VariantPtr monitors(g_variant_get_child_value(state.get(), 1));
    if (g_variant_n_children(monitors.get()) == 0) throw std::runtime_error("the desktop has no monitor");
    VariantPtr first(g_variant_get_child_value(monitors.get(), 0));
    const gchar* connector = nullptr;
    g_variant_get_child(first.get(), 0, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr);
    return connector;
  }

  // Every input event goes to the remote-desktop session's own interface.
  void Notify(const char* method, GVariant* parameters) {
    Call("org.gnome.Mutter.RemoteDesktop", remote_session, "org.gnome.Mutter.RemoteDesktop.Session", method,
         parameters);
  }

  GMainContext* context;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus;
  std::string remote_session;
  std::string cast_session;
  std::string stream_path;
  std::optional<std::uint32_t> node;
  capture::NewestPicture picture;
  std::atomic<bool> stopping{false};
  std::thread viewer;
};

DesktopHand::DesktopHand(const HeadlessGnome& desktop) : sessions_(std::make_unique<Sessions>(desktop)) {}

DesktopHand::~DesktopHand() = default;

void DesktopHand::MovePointer(double x, double y) {
  // The coordinates are absolute within the recorded stream, that is, in the monitor's pixels.
  sessions_->Notify("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", sessions_->stream_path.c_str(), x, y));
}

void DesktopHand::Click(double x, double y) {
  constexpr gint32 kLeftButton = 0x110;  // BTN_LEFT
  MovePointer(x, y);
  // Waits 300 ms between moving and pressing, and 100 ms between pressing and releasing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sessions_->Notify("NotifyPointerButton", g_variant_new("(ib)", kLeftButton, TRUE));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sessions_->Notify("NotifyPointerButton", g_variant_new("(ib)", kLeftButton, FALSE));
}

void DesktopHand::PressKey(std::uint32_t keysym) {
  // A press and then a release, with no pause between them.
  sessions_->Notify("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, TRUE));
  sessions_->Notify("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, FALSE));
}

// Each poll grabs the newest picture, copies it into `seen` as BGRx (stride × height bytes) and
// tests it against `wanted`. NoPictureYet simply counts as not yet. When `wanted` never passes,
// the last picture seen is still returned; the call throws only when no picture came at all.
capture::Frame DesktopHand::Look(const std::function<bool(const capture::FrameView&)>& wanted,
                                 std::chrono::milliseconds deadline) {
  capture::Frame seen;
  bool any = false;
  WaitUntil(
      [&] {
        try {
          const capture::FrameView view = sessions_->picture.Grab().pixels;
          capture::CopyPicture({view.pixels, view.stride * static_cast<std::size_t>(view.height), 0, view.stride,
                                view.width, view.height, capture::StreamPixels::kBGRx},
                               seen);
          any = true;
          return wanted(seen.View());
        } catch (const capture::NoPictureYet&) {
          return false;
        }
      },
      deadline);
  if (!any) throw std::runtime_error("mutter's screen cast showed no picture");
  return seen;
}

EmptyBus::EmptyBus() {
  // The config sets a session bus listening on <folder>/bus with EXTERNAL authentication, and a
  // default policy that allows every send, eavesdropping and ownership of any name.
  const std::string config = folder_ / "bus.conf";
  WriteFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=" +
                (folder_ / "bus") +
                "</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // --print-address writes the address as a line on stdout. The code waits for that line or for
  // the daemon to exit, with trailing newlines trimmed; an empty address means the start failed.
  daemon_.emplace(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"});
  WaitUntil([&] { return daemon_->Stdout().find('\n') != std::string::npos || !daemon_->Running(); });
  address_ = daemon_->Stdout();
  while (!address_.empty() && address_.back() == '\n') address_.pop_back();
  if (address_.empty()) throw std::runtime_error("dbus-daemon did not start: " + daemon_->Stderr());
}

EmptyBus::~EmptyBus() = default;

struct FakePortal::Service {
  // Connects on a private context and describes one interface, ScreenCast or Settings. It
  // registers that interface's object with a property getter only, asks for the portal's name, and
  // then serves the bus from a thread of its own, so calls are answered while the test's thread is
  // blocked.
  Service(const std::string& bus_address, bool with_screen_cast) : context(g_main_context_new()) {
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    bus.reset(g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!bus) throw std::runtime_error("cannot reach the bus: " + TakeError(error));
    const char* xml = with_screen_cast ? "<node><interface name='org.freedesktop.portal.ScreenCast'>"
                                         "<property name='version' type='u' access='read'/>"
                                         "<property name='AvailableSourceTypes' type='u' access='read'/>"
                                         "<property name='AvailableCursorModes' type='u' access='read'/>"
                                         "</interface></node>"
                                       : "<node><interface name='org.freedesktop.portal.Settings'>"
                                         "<property name='version' type='u' access='read'/>"
                                         "</interface></node>";
    node_info = g_dbus_node_info_new_for_xml(xml, &error);
    if (node_info == nullptr) throw std::runtime_error("bad introspection: " + TakeError(error));
    // There is no method handler and no setter. The getter ignores sender, object and interface;
    // "version" and "AvailableSourceTypes" have their own values, and every other property gets
    // the last one.
    static const GDBusInterfaceVTable kVTable = {nullptr,
                                                 [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                    const gchar* property, GError**, gpointer) -> GVariant* {
                                                   if (std::strcmp(property, "version") == 0)
                                                     return g_variant_new_uint32(4);
                                                   if (std::strcmp(property, "AvailableSourceTypes") == 0)
                                                     return g_variant_new_uint32(3);
                                                   return g_variant_new_uint32(7);
                                                 },
                                                 nullptr,
                                                 {}};
    registration = g_dbus_connection_register_object(bus.get(), "/org/freedesktop/portal/desktop",
                                                     node_info->interfaces[0], &kVTable, nullptr, nullptr, &error);
    if (registration == 0) throw std::runtime_error("cannot register the object: " + TakeError(error));
    // The name is requested only after the object is registered, so a client that sees the name
    // also finds the object.
    GVariant* reply =
        g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) throw std::runtime_error("cannot own the portal's name: " + TakeError(error));
    g_variant_unref(reply);
    // The context is popped here and pushed again by the loop's thread, which is the thread that
    // runs it.
    g_main_context_pop_thread_default(context);
    loop = g_main_loop_new(context, FALSE);
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  }

  // The loop is quit and its thread joined first, so nothing dispatches while the object is
  // unregistered and the connection, loop, node info and context are released.
  ~Service() {
    g_main_loop_quit(loop);
    thread.join();
    g_dbus_connection_unregister_object(bus.get(), registration);
    bus.reset();
    g_main_loop_unref(loop);
    g_dbus_node_info_unref(node_info);
    g_main_context_unref(context);
  }

  GMainContext* context;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus;
  GDBusNodeInfo* node_info = nullptr;
  guint registration = 0;
  GMainLoop* loop = nullptr;
  std::thread thread;
};

FakePortal::FakePortal(const std::string& bus_address, bool with_screen_cast)
    : service_(std::make_unique<Service>(bus_address, with_screen_cast)) {}

FakePortal::~FakePortal() = default;

// Samples every second pixel in both directions and skips a 64×64 square at the bottom left. A
// pixel counts when each channel is at least 200 and red–green and green–blue differ by at most
// 12. (235,235,240) counts, but (250,240,200) does not, since green and blue differ by 40. The box
// starts inverted, so with no such pixel right - left is negative. A box whose width is under 200
// or height under 100 gives nothing; for example, left 300 and right 450 span only 150.
std::optional<Box> FindChooser(const capture::FrameView& frame) {
  // The dialog's surfaces are light and neutral; the colour window has no
  // such pixels except its ticker square in the bottom-left corner.
  Box box{frame.width, frame.height, -1, -1};
  for (int y = 0; y < frame.height; y += 2) {
    for (int x = 0; x < frame.width; x += 2) {
      if (x < 2 * ColourWindow::kTickerSide && y >= frame.height - 2 * ColourWindow::kTickerSide) continue;
      const ColourWindow::Colour c = PixelAt(frame, x, y);
      if (c.red < 200 || c.green < 200 || c.blue < 200 || std::abs(c.red - c.green) > 12 ||
          std::abs(c.green - c.blue) > 12) {
        continue;
      }
      box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x), std::max(box.bottom, y)};
    }
  }
  if (box.right - box.left < 200 || box.bottom - box.top < 100) return std::nullopt;
  return box;
}

bool DesktopHand::ChooserShown() {
  // Any picture passes, so this judges the first picture Look gets.
  return FindChooser(Look([](const capture::FrameView&) { return true; }).View()).has_value();
}

void DesktopHand::AnswerChooser(bool share) {
  // A person waits until the dialog has settled, clicks, and clicks again
  // when a click went astray (the dialog may still have been laid out).
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<Box> dialog = SettledChooser();
    if (!dialog) {
      // No chooser in a later round means the click before did answer it, even though ChooserGone
      // did not see that within its 15 seconds.
      if (attempt > 0) return;  // answered by the previous attempt after all
      throw std::runtime_error("the portal's chooser did not show");
    }
    // Places in GNOME 43's "Screen Share" dialog (Adwaita): the header bar
    // with Cancel at its left and Share at its right, the list of monitors
    // below.
    const int header_y = dialog->top + 22;
    if (!share) {
      Click(dialog->left + 50, header_y);
    } else {
      Click(dialog->left + 100, dialog->top + 176);  // the first monitor
      // Share turns from pale to full blue once a monitor is picked (looked
      // at left of and above its label).
      const auto share_enabled = [&](const capture::FrameView& frame) {
        const ColourWindow::Colour c = PixelAt(frame, dialog->right - 72, dialog->top + 12);
        return c.blue > 180 && c.red < 110;
      };
      // If Share never turns blue within 15 seconds, the round ends without clicking it, and the
      // next round looks for the dialog again.
      if (!share_enabled(Look(share_enabled, 15s).View())) continue;
      Click(dialog->right - 40, header_y);
    }
    if (ChooserGone(*dialog, 15s)) return;
  }
  throw std::runtime_error("the portal's chooser did not go away when answered");
}

// Each poll keeps the previous box and looks again. The box must equal the last poll's and, 300 ms
// later, a third look's. Two empty results never count as equal. When the minute runs out, the
// last look's result is returned, whether it settled or not.
std::optional<Box> DesktopHand::SettledChooser() {
  std::optional<Box> dialog, before;
  const auto same = [](const std::optional<Box>& a, const std::optional<Box>& b) {
    return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
  };
  WaitUntil(
      [&] {
        before = dialog;
        dialog = FindChooser(Look([](const capture::FrameView&) { return true; }).View());
        if (!same(dialog, before)) return false;
        std::this_thread::sleep_for(300ms);
        return same(FindChooser(Look([](const capture::FrameView&) { return true; }).View()), dialog);
      },
      60s);
  return dialog;
}

// A look counts as the chooser when each edge of its box lies within 8 pixels of the given box's,
// so a left edge of 506 still matches one of 500. Any such look resets the count. Returns
// WaitUntil's result, false when the deadline comes before three absent looks in a row.
bool DesktopHand::ChooserGone(const Box& chooser, std::chrono::milliseconds deadline) {
  // Gone in three looks in a row, a little apart. Only a box of the
  // chooser's place and size counts: what the app shows next (a message
  // box after a refusal) is just as light, and may follow within a look.
  const auto is_chooser = [&](const std::optional<Box>& box) {
    constexpr int kSlack = 8;
    return box && std::abs(box->left - chooser.left) <= kSlack && std::abs(box->top - chooser.top) <= kSlack &&
           std::abs(box->right - chooser.right) <= kSlack && std::abs(box->bottom - chooser.bottom) <= kSlack;
  };
  int gone_looks = 0;
  return WaitUntil(
      [&] {
        const bool shown = is_chooser(FindChooser(Look([](const capture::FrameView&) { return true; }).View()));
        gone_looks = shown ? 0 : gone_looks + 1;
        return gone_looks >= 3;
      },
      deadline);
}

}  // namespace pelvar::test

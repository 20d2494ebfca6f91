#include "app/capture/portal/portal_screen.h"

// clang-format off
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pipewire/pipewire.h>
// clang-format on

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/capture/newest_picture.h"
#include "app/capture/portal/glib_owners.h"
#include "app/capture/portal/loop_thread.h"
#include "app/capture/portal/portal_request.h"
#include "app/capture/portal/screen_stream.h"

namespace pelvar::capture {

namespace {

constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// The portal's answers in a Response signal.
constexpr guint32 kResponseSuccess = 0;
constexpr guint32 kResponseCancelled = 1;

// ScreenCast's source types and cursor modes (bit masks).
constexpr guint32 kSourceMonitor = 1;
constexpr guint32 kCursorHidden = 1;
constexpr guint32 kCursorEmbedded = 2;
constexpr guint32 kCursorMetadata = 4;
// Keep the permission until the presenter revokes it.
constexpr guint32 kPersistUntilRevoked = 2;

constexpr const char* kInstallPortal =
    "install xdg-desktop-portal and the portal of your desktop (xdg-desktop-portal-gnome, xdg-desktop-portal-kde "
    "or xdg-desktop-portal-wlr)";

bool IsFinal(SourceState state) {
  return state == SourceState::kRefused || state == SourceState::kFailed || state == SourceState::kEnded;
}

GVariant* NoOptions() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

}  // namespace

// The ScreenCast conversation, run on a thread of its own (LoopThread): the
// steps below in order, each starting the next from its answer. The members
// below the mutex are the thread's alone, except `picture_` (which guards
// itself) and what the constructor set before the thread started.
class PortalScreen::Worker {
 public:
  Worker(PortalRequest request, StatusListener listener)
      : request_(std::move(request)),
        listener_(std::move(listener)),
        portal_(thread_.context(), [this] { return !thread_.stopping() && !Finished(); }) {
    if (request_.interval_ms < 1) request_.interval_ms = 1;
    status_.state = SourceState::kAsking;
    thread_.Start([this] { Begin(); },
                  [this] {
                    CloseEverything();
                    portal_.Shutdown();
                  });
  }

  ~Worker() { thread_.Stop(); }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  SourceStatus Status() const {
    const std::lock_guard lock(mutex_);
    return status_;
  }

  PortalPointer PointerMode() const {
    const std::lock_guard lock(mutex_);
    return pointer_mode_;
  }

  NewestPicture& picture() { return picture_; }

 private:
  // --- The status. Every change goes through ChangeStatus.
  // Applies `change` under the lock and tells the listener; a final state
  // (refused, failed, ended) stays, and closes the stream and the session.
  void ChangeStatus(const std::function<void(SourceStatus&)>& change) {
    SourceStatus copy;
    {
      const std::lock_guard lock(mutex_);
      if (IsFinal(status_.state)) return;
      change(status_);
      copy = status_;
    }
    if (IsFinal(copy.state)) CloseEverything();
    if (listener_) listener_(copy);
  }

  void SetState(SourceState state, std::string reason = {}) {
    ChangeStatus([&](SourceStatus& status) {
      status.state = state;
      status.reason = std::move(reason);
    });
  }

  void Fail(std::string reason) { SetState(SourceState::kFailed, std::move(reason)); }

  bool Finished() const {
    const std::lock_guard lock(mutex_);
    return IsFinal(status_.state);
  }

  // The desktop (or PipeWire) ended the sharing: before the first picture
  // that is a failure to start, after it an end.
  void EndOrFail(std::string reason) {
    if (picture_.HasPicture()) {
      SetState(SourceState::kEnded, std::move(reason));
    } else {
      Fail(std::move(reason) + " before the first picture came.");
    }
  }

  // A request the portal would not even take.
  void Refused(const GError* error) { Fail("The desktop portal refused to share the screen: " + MessageOf(error)); }

  // --- The steps, in order.
  // 1. A connection of our own to the session bus.
  void Begin() {
    std::string address;
    try {
      address = PortalClient::SessionBusAddress();
    } catch (const std::runtime_error& error) {
      Fail(std::string("There is no D-Bus session bus to reach the desktop's screen sharing (") + error.what() + ")");
      return;
    }
    portal_.Connect(
        address, [this] { AskProperties(); },
        [this](const GError* error) { Fail("Cannot connect to the D-Bus session bus: " + MessageOf(error)); });
  }

  // 2. Whether the portal shares screens, in which version, with which
  // cursor modes.
  void AskProperties() {
    portal_.WatchPortalGone([this] {
      if (!session_path_.empty()) EndOrFail("The desktop portal went away");
    });
    portal_.Call("org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kScreenCast),
                 G_VARIANT_TYPE("(a{sv})"),
                 [this](GVariant* reply, GUnixFDList*, const GError* error) { OnProperties(reply, error); });
  }

  void OnProperties(GVariant* reply, const GError* error) {
    if (error != nullptr) {
      if (IsDBusError(error, G_DBUS_ERROR_SERVICE_UNKNOWN) || IsDBusError(error, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        Fail(std::string("There is no desktop portal on the session bus: ") + kInstallPortal + ".");
      } else if (IsDBusError(error, G_DBUS_ERROR_UNKNOWN_INTERFACE) || IsDBusError(error, G_DBUS_ERROR_INVALID_ARGS) ||
                 IsDBusError(error, G_DBUS_ERROR_UNKNOWN_METHOD) || IsDBusError(error, G_DBUS_ERROR_UNKNOWN_OBJECT)) {
        Fail(std::string("The desktop portal offers no screen sharing (no ") + kScreenCast +
             " interface): " + kInstallPortal + ".");
      } else {
        Fail("The desktop portal did not answer (" + MessageOf(error) + "): check that xdg-desktop-portal runs.");
      }
      return;
    }
    GVariant* raw_properties = nullptr;
    g_variant_get(reply, "(@a{sv})", &raw_properties);
    VariantPtr properties(raw_properties);
    guint32 version = 0, source_types = 0, cursor_modes = 0;
    if (!g_variant_lookup(properties.get(), "version", "u", &version) || version == 0) {
      Fail(std::string("The desktop portal offers no screen sharing (no ") + kScreenCast +
           " interface): " + kInstallPortal + ".");
      return;
    }
    version_ = version;
    if (g_variant_lookup(properties.get(), "AvailableSourceTypes", "u", &source_types) &&
        (source_types & kSourceMonitor) == 0) {
      Fail("The desktop portal cannot share a whole screen, only windows.");
      return;
    }
    g_variant_lookup(properties.get(), "AvailableCursorModes", "u", &cursor_modes);
    ChooseCursorMode(cursor_modes);
    if (!CheckPipeWire()) return;
    CreateSession();
  }

  void ChooseCursorMode(guint32 modes) {
    if (modes & kCursorMetadata) {
      cursor_mode_ = kCursorMetadata;
      pointer_ = PortalPointer::kMetadata;
    } else if ((modes & kCursorEmbedded) && (request_.show_pointer || (modes & kCursorHidden) == 0)) {
      cursor_mode_ = kCursorEmbedded;
      pointer_ = PortalPointer::kEmbedded;
    } else if (modes & kCursorHidden) {
      cursor_mode_ = kCursorHidden;
    }
  }

  // The stream comes through PipeWire; without it the desktop would accept
  // and then send nothing, so this is asked before the presenter is.
  bool CheckPipeWire() {
    if (thread_.pipewire() == nullptr) {
      Fail(std::string("Cannot start PipeWire's client library: ") + std::strerror(errno));
      return false;
    }
    pw_core* probe = pw_context_connect(thread_.pipewire(), nullptr, 0);
    if (probe == nullptr) {
      Fail(std::string("PipeWire is not running (") + std::strerror(errno) +
           "): screen sharing on Wayland needs it. Install pipewire and wireplumber and check that the PipeWire "
           "service runs in your session.");
      return false;
    }
    pw_core_disconnect(probe);
    return true;
  }

  // 3. A session, which every later call names.
  void CreateSession() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    session_token_ = NewHandleToken();
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token_.c_str()));
    portal_.Request(
        kScreenCast, "CreateSession", {}, &options,
        [this](guint32 response, GVariant* results) { OnSessionCreated(response, results); },
        [this](const GError* error) { Refused(error); });
  }

  void OnSessionCreated(guint32 response, GVariant* results) {
    if (response != kResponseSuccess) {
      Fail("The desktop portal did not open a screen sharing session.");
      return;
    }
    const gchar* handle = nullptr;
    if (g_variant_lookup(results, "session_handle", "&s", &handle) ||
        g_variant_lookup(results, "session_handle", "&o", &handle)) {
      session_path_ = handle;
    } else {
      session_path_ = portal_.HandlePath("session", session_token_);
    }
    session_closed_ = portal_.Subscribe(kSession, "Closed", session_path_, [this](GVariant*) { OnSessionClosed(); });
    SelectSources();
  }

  void OnSessionClosed() {
    // The desktop closed it: nothing to close on our side any more.
    session_closed_.Reset();
    session_path_.clear();
    EndOrFail("The desktop ended the screen sharing");
  }

  // 4. One monitor, the cursor mode, and the permission kept (with the
  // token of the last time, the desktop may skip its chooser).
  void SelectSources() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    if (cursor_mode_ != 0) g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursor_mode_));
    if (version_ >= 4) {
      g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
      // A D-Bus string must be UTF-8 without NUL (GLib gives no value for
      // another); a token that is not one is as good as none.
      const std::string& token = request_.restore_token;
      if (!token.empty() && token.find('\0') == std::string::npos &&
          g_utf8_validate(token.data(), static_cast<gssize>(token.size()), nullptr)) {
        g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
      }
    }
    portal_.Request(
        kScreenCast, "SelectSources", {g_variant_new_object_path(session_path_.c_str())}, &options,
        [this](guint32 response, GVariant*) { OnSourcesSelected(response); },
        [this](const GError* error) { Refused(error); });
  }

  void OnSourcesSelected(guint32 response) {
    if (response == kResponseCancelled) {
      SetState(SourceState::kRefused);
    } else if (response != kResponseSuccess) {
      Fail("The desktop portal did not accept the choice of a screen.");
    } else {
      Start();
    }
  }

  // 5. The presenter's consent; the answer names the stream's node and may
  // bring a new restore token.
  void Start() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    portal_.Request(
        kScreenCast, "Start", {g_variant_new_object_path(session_path_.c_str()), g_variant_new_string("")}, &options,
        [this](guint32 response, GVariant* results) { OnStarted(response, results); },
        [this](const GError* error) { Refused(error); });
  }

  void OnStarted(guint32 response, GVariant* results) {
    if (response == kResponseCancelled) {
      SetState(SourceState::kRefused);
      return;
    }
    if (response != kResponseSuccess) {
      Fail("The desktop did not start the screen sharing.");
      return;
    }
    VariantPtr streams(g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")));
    if (!streams || g_variant_n_children(streams.get()) == 0) {
      Fail("The desktop started the screen sharing without a screen in it.");
      return;
    }
    g_variant_get_child(streams.get(), 0, "(u@a{sv})", &node_, nullptr);
    const gchar* token = nullptr;
    ChangeStatus([&](SourceStatus& status) {
      if (g_variant_lookup(results, "restore_token", "&s", &token)) status.restore_token = token;
      status.state = SourceState::kSharing;
      pointer_mode_ = pointer_;  // under the same lock as the status
    });
    deadline_ = thread_.After(request_.first_picture_deadline, [this] { NoPictureInTime(); });
    OpenPipeWireRemote();
  }

  // 6. The PipeWire connection that carries the stream.
  void OpenPipeWireRemote() {
    portal_.CallWithFds(
        kScreenCast, "OpenPipeWireRemote", g_variant_new("(o@a{sv})", session_path_.c_str(), NoOptions()),
        G_VARIANT_TYPE("(h)"),
        [this](GVariant* reply, GUnixFDList* fds, const GError* error) { OnRemoteOpened(reply, fds, error); });
  }

  void OnRemoteOpened(GVariant* reply, GUnixFDList* fds, const GError* error) {
    if (error != nullptr) {
      Fail("Cannot open the screen's PipeWire stream (" + MessageOf(error) + "): check that PipeWire runs.");
      return;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    GError* raw_error = nullptr;
    const int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &raw_error) : -1;
    ErrorPtr fd_error(raw_error);
    if (fd < 0) {
      Fail("The desktop portal gave no PipeWire connection for the screen.");
      return;
    }
    ConnectStream(fd);
  }

  // 7. The stream itself.
  void ConnectStream(int fd) {
    try {
      stream_ = std::make_unique<ScreenStream>(
          thread_.pipewire(), fd, node_, request_.interval_ms, picture_,
          ScreenStream::Events{[this] { FirstPicture(); }, [this](const std::string& reason) { StopLater(reason); }});
    } catch (const std::exception& error) {
      Fail(error.what());
    }
  }

  void FirstPicture() {
    deadline_.Cancel();
    ChangeStatus([](SourceStatus& status) { status.has_picture = true; });
  }

  void NoPictureInTime() {
    const auto seconds = std::chrono::duration<double>(request_.first_picture_deadline).count();
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    Fail(std::string("The desktop sent no picture of the screen within ") + text + " s of the sharing starting.");
  }

  // The stream stopped. It says so from inside its own PipeWire callback,
  // where it must not be destroyed: the end is taken at the thread's next
  // turn.
  void StopLater(const std::string& reason) {
    if (stop_later_.Pending()) return;
    stop_reason_ = reason;
    stop_later_ = thread_.Post([this] {
      stop_later_.Cancel();
      EndOrFail(stop_reason_);
    });
  }

  // --- Closing.
  // Ends the stream, the pending request and the session (the desktop then
  // stops its sharing indicator). Safe to call more than once.
  void CloseEverything() {
    deadline_.Cancel();
    stream_.reset();
    stop_later_.Cancel();
    if (!portal_.Connected()) return;
    portal_.CloseRequest();
    session_closed_.Reset();
    if (!session_path_.empty()) {
      portal_.Tell(session_path_, kSession, "Close");
      session_path_.clear();
    }
  }

  LoopThread thread_;  // first: the others use its context; started last, in the constructor's body
  PortalRequest request_;
  const StatusListener listener_;
  NewestPicture picture_;

  mutable std::mutex mutex_;
  SourceStatus status_;
  PortalPointer pointer_mode_ = PortalPointer::kNone;

  // The thread's own.
  PortalClient portal_;
  std::string session_token_;
  std::string session_path_;
  SignalSubscription session_closed_;
  guint32 version_ = 0;
  guint32 cursor_mode_ = 0;
  PortalPointer pointer_ = PortalPointer::kNone;
  guint32 node_ = 0;
  ScheduledTask deadline_;
  std::unique_ptr<ScreenStream> stream_;
  ScheduledTask stop_later_;
  std::string stop_reason_;
};

PortalScreen::PortalScreen(PortalRequest request, StatusListener listener)
    : worker_(std::make_unique<Worker>(std::move(request), std::move(listener))) {}

PortalScreen::~PortalScreen() = default;

SourceStatus PortalScreen::Status() const { return worker_->Status(); }

PortalPointer PortalScreen::pointer_mode() const { return worker_->PointerMode(); }

GrabbedFrame PortalScreen::Grab() {
  try {
    return worker_->picture().Grab();
  } catch (const NoPictureYet&) {
    const SourceStatus status = worker_->Status();
    if (status.state == SourceState::kFailed || status.state == SourceState::kEnded) {
      throw std::runtime_error(status.reason);
    }
    throw;
  }
}

ScreenChange PortalScreen::ChangeSinceLastGrab() { return worker_->picture().ChangeSinceLastGrab(); }

std::optional<Pointer> PortalScreen::ReadPointer() { return worker_->picture().ReadPointer(); }

}  // namespace pelvar::capture

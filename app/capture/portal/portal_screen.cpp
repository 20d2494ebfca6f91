#include "app/capture/portal/portal_screen.h"

// clang-format off
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <pipewire/pipewire.h>
// clang-format on

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "app/capture/newest_picture.h"
#include "app/capture/portal/glib_owners.h"
#include "app/capture/portal/screen_stream.h"

namespace pelvar::capture {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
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

// An error's own text, without the name GDBus puts before a remote error's.
std::string MessageOf(const GError* error) {
  if (error == nullptr) return "unknown error";
  ErrorPtr copy(g_error_copy(error));
  g_dbus_error_strip_remote_error(copy.get());
  return copy->message;
}

bool IsDBusError(const GError* error, GDBusError code) {
  return error != nullptr && error->domain == G_DBUS_ERROR && error->code == code;
}

// The sender part of the portal's object paths: the unique name without its
// colon, dots as underscores.
std::string SenderPart(const char* unique_name) {
  std::string sender = unique_name[0] == ':' ? unique_name + 1 : unique_name;
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return sender;
}

std::string NewToken() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  return "pelvar" + std::to_string(++counter) + "_" + std::to_string(random() % 1000000000u);
}

bool IsFinal(SourceState state) {
  return state == SourceState::kRefused || state == SourceState::kFailed || state == SourceState::kEnded;
}

void InitPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

// Everything that talks to the desktop, on a thread of its own. The members
// below the mutex are the thread's alone, except `picture_` (which guards
// itself) and what the constructor set before the thread started.
class PortalScreen::Worker {
 public:
  Worker(PortalRequest request, StatusListener listener)
      : request_(std::move(request)), listener_(std::move(listener)), context_(g_main_context_new()) {
    if (request_.interval_ms < 1) request_.interval_ms = 1;
    status_.state = SourceState::kAsking;
    InitPipeWire();
    thread_ = std::thread([this] { Run(); });
  }

  ~Worker() {
    stopping_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
  }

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
  using ReplyHandler = void (Worker::*)(GVariant* reply, GUnixFDList* fds, GError* error);
  using ResponseHandler = void (Worker::*)(guint32 response, GVariant* results);

  // --- The thread.
  void Run() {
    g_main_context_push_thread_default(context_);
    cancellable_.reset(g_cancellable_new());
    StartPipeWireLoop();
    Begin();
    while (!stopping_) g_main_context_iteration(context_, TRUE);
    CloseEverything();
    if (bus_) g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
    g_cancellable_cancel(cancellable_.get());
    while (in_flight_ > 0) g_main_context_iteration(context_, TRUE);
    if (bus_ && owner_subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), owner_subscription_);
    if (bus_) g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    bus_.reset();
    StopPipeWireLoop();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    cancellable_.reset();
    g_main_context_pop_thread_default(context_);
  }

  void StartPipeWireLoop() {
    loop_ = pw_loop_new(nullptr);
    if (loop_ == nullptr) return;  // Fails below, in CheckPipeWire.
    pw_loop_enter(loop_);
    loop_source_ = g_unix_fd_source_new(pw_loop_get_fd(loop_), G_IO_IN);
    g_source_set_callback(loop_source_, G_SOURCE_FUNC(&Worker::OnLoopReady), this, nullptr);
    g_source_attach(loop_source_, context_);
    pw_context_ = pw_context_new(loop_, nullptr, 0);
  }

  void StopPipeWireLoop() {
    if (pw_context_ != nullptr) pw_context_destroy(pw_context_);
    pw_context_ = nullptr;
    if (loop_source_ != nullptr) {
      g_source_destroy(loop_source_);
      g_source_unref(loop_source_);
      loop_source_ = nullptr;
    }
    if (loop_ != nullptr) {
      pw_loop_leave(loop_);
      pw_loop_destroy(loop_);
      loop_ = nullptr;
    }
  }

  static gboolean OnLoopReady(gint, GIOCondition, gpointer self) {
    pw_loop_iterate(static_cast<Worker*>(self)->loop_, 0);
    return G_SOURCE_CONTINUE;
  }

  // --- The status.
  void Notify(SourceStatus status) {
    if (listener_) listener_(status);
  }

  // Moves to `state`; a final state (refused, failed, ended) stays, and
  // closes the stream and the session.
  void SetState(SourceState state, std::string reason = {}) {
    SourceStatus copy;
    {
      const std::lock_guard lock(mutex_);
      if (IsFinal(status_.state)) return;
      status_.state = state;
      status_.reason = std::move(reason);
      copy = status_;
    }
    if (IsFinal(state)) CloseEverything();
    Notify(copy);
  }

  void Fail(std::string reason) { SetState(SourceState::kFailed, std::move(reason)); }

  bool Finished() const {
    const std::lock_guard lock(mutex_);
    return IsFinal(status_.state);
  }

  // --- D-Bus calls, one at a time.
  void Call(const char* path, const char* interface, const char* method, GVariant* parameters,
            const GVariantType* reply_type, ReplyHandler handler, bool with_fds = false) {
    next_reply_ = handler;
    ++in_flight_;
    if (with_fds) {
      g_dbus_connection_call_with_unix_fd_list(bus_.get(), kPortalName, path, interface, method, parameters, reply_type,
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, cancellable_.get(),
                                               &Worker::OnReplyWithFds, this);
    } else {
      g_dbus_connection_call(bus_.get(), kPortalName, path, interface, method, parameters, reply_type,
                             G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(), &Worker::OnReply, this);
    }
  }

  static void OnReply(GObject* source, GAsyncResult* result, gpointer self) {
    GError* raw_error = nullptr;
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    static_cast<Worker*>(self)->Deliver(reply.get(), nullptr, ErrorPtr(raw_error));
  }

  static void OnReplyWithFds(GObject* source, GAsyncResult* result, gpointer self) {
    GError* raw_error = nullptr;
    GUnixFDList* raw_fds = nullptr;
    VariantPtr reply(
        g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &raw_fds, result, &raw_error));
    GObjectPtr<GUnixFDList> fds(raw_fds);
    static_cast<Worker*>(self)->Deliver(reply.get(), fds.get(), ErrorPtr(raw_error));
  }

  void Deliver(GVariant* reply, GUnixFDList* fds, ErrorPtr error) {
    --in_flight_;
    if (stopping_ || Finished()) return;
    (this->*next_reply_)(reply, fds, error.get());
  }

  // A portal method that answers through a Request object: subscribes to
  // that object's Response first, then calls. CreateSession takes the
  // options alone, SelectSources the session and the options, Start the
  // session, a parent window (none) and the options; the options get the
  // request's handle token.
  void CallWithResponse(const char* method, GVariantBuilder* options, ResponseHandler handler) {
    const std::string token = NewToken();
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    request_path_ = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
    next_response_ = handler;
    response_subscription_ =
        g_dbus_connection_signal_subscribe(bus_.get(), kPortalName, kRequest, "Response", request_path_.c_str(),
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Worker::OnResponse, this, nullptr);
    GVariant* const all_options = g_variant_builder_end(options);
    GVariant* parameters = nullptr;
    if (std::strcmp(method, "CreateSession") == 0) {
      parameters = g_variant_new("(@a{sv})", all_options);
    } else if (std::strcmp(method, "Start") == 0) {
      parameters = g_variant_new("(os@a{sv})", session_path_.c_str(), "", all_options);
    } else {
      parameters = g_variant_new("(o@a{sv})", session_path_.c_str(), all_options);
    }
    Call(kPortalPath, kScreenCast, method, parameters, G_VARIANT_TYPE("(o)"), &Worker::OnRequestMade);
  }

  void OnRequestMade(GVariant* reply, GUnixFDList*, GError* error) {
    if (error != nullptr) {
      ForgetRequest();
      Fail("The desktop portal refused to share the screen: " + MessageOf(error));
      return;
    }
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    if (request_path_ != handle) {
      // Portals older than 0.9 choose the path themselves.
      g_dbus_connection_signal_unsubscribe(bus_.get(), response_subscription_);
      request_path_ = handle;
      response_subscription_ =
          g_dbus_connection_signal_subscribe(bus_.get(), kPortalName, kRequest, "Response", request_path_.c_str(),
                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Worker::OnResponse, this, nullptr);
    }
  }

  static void OnResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         gpointer self) {
    auto* worker = static_cast<Worker*>(self);
    if (worker->stopping_ || worker->Finished() || worker->request_path_.empty()) return;
    guint32 response = 2;
    GVariant* raw_results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &raw_results);
    VariantPtr results(raw_results);
    worker->ForgetRequest();
    (worker->*(worker->next_response_))(response, results.get());
  }

  void ForgetRequest() {
    if (response_subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), response_subscription_);
    response_subscription_ = 0;
    request_path_.clear();
  }

  // A call whose answer nobody waits for.
  void Tell(const std::string& path, const char* interface, const char* method) {
    g_dbus_connection_call(bus_.get(), kPortalName, path.c_str(), interface, method, nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  }

  // --- The steps, in order.
  void Begin() {
    GError* raw_error = nullptr;
    GString address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!address) {
      Fail("There is no D-Bus session bus to reach the desktop's screen sharing (" + MessageOf(error.get()) + ")");
      return;
    }
    ++in_flight_;
    g_dbus_connection_new_for_address(address.get(),
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, cancellable_.get(), &Worker::OnConnected, this);
  }

  static void OnConnected(GObject*, GAsyncResult* result, gpointer self) {
    auto* worker = static_cast<Worker*>(self);
    GError* raw_error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_finish(result, &raw_error));
    ErrorPtr error(raw_error);
    --worker->in_flight_;
    if (worker->stopping_) return;
    if (!bus) {
      worker->Fail("Cannot connect to the D-Bus session bus: " + MessageOf(error.get()));
      return;
    }
    worker->bus_ = std::move(bus);
    worker->Connected();
  }

  void Connected() {
    sender_ = SenderPart(g_dbus_connection_get_unique_name(bus_.get()));
    owner_subscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kPortalName, G_DBUS_SIGNAL_FLAGS_NONE, &Worker::OnPortalOwner, this, nullptr);
    Call(kPortalPath, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kScreenCast),
         G_VARIANT_TYPE("(a{sv})"), &Worker::OnProperties);
  }

  static void OnPortalOwner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer self) {
    auto* worker = static_cast<Worker*>(self);
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    if (worker->session_path_.empty() || new_owner == nullptr || *new_owner != '\0') return;
    worker->EndOrFail("The desktop portal went away");
  }

  void OnProperties(GVariant* reply, GUnixFDList*, GError* error) {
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
    if (pw_context_ == nullptr) {
      Fail(std::string("Cannot start PipeWire's client library: ") + std::strerror(errno));
      return false;
    }
    pw_core* probe = pw_context_connect(pw_context_, nullptr, 0);
    if (probe == nullptr) {
      Fail(std::string("PipeWire is not running (") + std::strerror(errno) +
           "): screen sharing on Wayland needs it. Install pipewire and wireplumber and check that the PipeWire "
           "service runs in your session.");
      return false;
    }
    pw_core_disconnect(probe);
    return true;
  }

  void CreateSession() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    session_token_ = NewToken();
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token_.c_str()));
    CallWithResponse("CreateSession", &options, &Worker::OnSessionCreated);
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
      session_path_ = std::string(kPortalPath) + "/session/" + sender_ + "/" + session_token_;
    }
    closed_subscription_ =
        g_dbus_connection_signal_subscribe(bus_.get(), kPortalName, kSession, "Closed", session_path_.c_str(), nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &Worker::OnSessionClosed, this, nullptr);
    SelectSources();
  }

  static void OnSessionClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                              gpointer self) {
    auto* worker = static_cast<Worker*>(self);
    if (worker->stopping_) return;
    // The desktop closed it: nothing to close on our side any more.
    g_dbus_connection_signal_unsubscribe(worker->bus_.get(), worker->closed_subscription_);
    worker->closed_subscription_ = 0;
    worker->session_path_.clear();
    worker->EndOrFail("The desktop ended the screen sharing");
  }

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
    CallWithResponse("SelectSources", &options, &Worker::OnSourcesSelected);
  }

  void OnSourcesSelected(guint32 response, GVariant*) {
    if (response == kResponseCancelled) {
      SetState(SourceState::kRefused);
    } else if (response != kResponseSuccess) {
      Fail("The desktop portal did not accept the choice of a screen.");
    } else {
      Start();
    }
  }

  void Start() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    CallWithResponse("Start", &options, &Worker::OnStarted);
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
    GVariant* raw_streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
    VariantPtr streams(raw_streams);
    if (!streams || g_variant_n_children(streams.get()) == 0) {
      Fail("The desktop started the screen sharing without a screen in it.");
      return;
    }
    g_variant_get_child(streams.get(), 0, "(u@a{sv})", &node_, nullptr);
    const gchar* token = nullptr;
    SourceStatus copy;
    {
      const std::lock_guard lock(mutex_);
      if (g_variant_lookup(results, "restore_token", "&s", &token)) status_.restore_token = token;
      status_.state = SourceState::kSharing;
      pointer_mode_ = pointer_;
      copy = status_;
    }
    Notify(copy);
    StartDeadline();
    Call(kPortalPath, kScreenCast, "OpenPipeWireRemote",
         g_variant_new("(o@a{sv})", session_path_.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
         G_VARIANT_TYPE("(h)"), &Worker::OnRemoteOpened, true);
  }

  void OnRemoteOpened(GVariant* reply, GUnixFDList* fds, GError* error) {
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

  void StartDeadline() {
    deadline_ = g_timeout_source_new(static_cast<guint>(request_.first_picture_deadline.count()));
    g_source_set_callback(deadline_, &Worker::OnDeadline, this, nullptr);
    g_source_attach(deadline_, context_);
  }

  void StopDeadline() {
    if (deadline_ == nullptr) return;
    g_source_destroy(deadline_);
    g_source_unref(deadline_);
    deadline_ = nullptr;
  }

  static gboolean OnDeadline(gpointer self) {
    auto* worker = static_cast<Worker*>(self);
    const auto seconds = std::chrono::duration<double>(worker->request_.first_picture_deadline).count();
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    worker->Fail(std::string("The desktop sent no picture of the screen within ") + text +
                 " s of the sharing starting.");
    return G_SOURCE_REMOVE;  // Fail destroyed the source already; this keeps it so.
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

  // --- The PipeWire stream.
  void ConnectStream(int fd) {
    try {
      stream_ = std::make_unique<ScreenStream>(
          pw_context_, fd, node_, request_.interval_ms, picture_,
          ScreenStream::Events{[this] { FirstPicture(); }, [this](const std::string& reason) { StopLater(reason); }});
    } catch (const std::exception& error) {
      Fail(error.what());
    }
  }

  void FirstPicture() {
    StopDeadline();
    SourceStatus copy;
    {
      const std::lock_guard lock(mutex_);
      status_.has_picture = true;
      copy = status_;
    }
    Notify(copy);
  }

  // The stream stopped. It says so from inside its own PipeWire callback,
  // where it must not be destroyed: the end is taken from the main context.
  void StopLater(const std::string& reason) {
    if (stop_later_ != nullptr) return;
    stop_reason_ = reason;
    stop_later_ = g_idle_source_new();
    g_source_set_callback(stop_later_, &Worker::OnStopLater, this, nullptr);
    g_source_attach(stop_later_, context_);
  }

  static gboolean OnStopLater(gpointer self) {
    auto* worker = static_cast<Worker*>(self);
    g_source_unref(worker->stop_later_);
    worker->stop_later_ = nullptr;
    worker->EndOrFail(worker->stop_reason_);
    return G_SOURCE_REMOVE;
  }

  void StopStream() {
    stream_.reset();
    if (stop_later_ != nullptr) {
      g_source_destroy(stop_later_);
      g_source_unref(stop_later_);
      stop_later_ = nullptr;
    }
  }

  // --- Closing.
  // Ends the stream, the pending request and the session (the desktop then
  // stops its sharing indicator). Safe to call more than once.
  void CloseEverything() {
    StopDeadline();
    StopStream();
    if (!bus_) return;
    if (!request_path_.empty()) {
      const std::string request = request_path_;
      ForgetRequest();
      Tell(request, kRequest, "Close");
    }
    if (closed_subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), closed_subscription_);
    closed_subscription_ = 0;
    if (!session_path_.empty()) {
      Tell(session_path_, kSession, "Close");
      session_path_.clear();
    }
  }

  PortalRequest request_;
  const StatusListener listener_;
  GMainContext* const context_;
  std::atomic<bool> stopping_{false};
  NewestPicture picture_;

  mutable std::mutex mutex_;
  SourceStatus status_;
  PortalPointer pointer_mode_ = PortalPointer::kNone;

  // The thread's own.
  GObjectPtr<GCancellable> cancellable_;
  GObjectPtr<GDBusConnection> bus_;
  int in_flight_ = 0;
  ReplyHandler next_reply_ = nullptr;
  ResponseHandler next_response_ = nullptr;
  std::string sender_;
  std::string request_path_;
  guint response_subscription_ = 0;
  std::string session_token_;
  std::string session_path_;
  guint closed_subscription_ = 0;
  guint owner_subscription_ = 0;
  guint32 version_ = 0;
  guint32 cursor_mode_ = 0;
  PortalPointer pointer_ = PortalPointer::kNone;
  guint32 node_ = 0;
  GSource* deadline_ = nullptr;

  pw_loop* loop_ = nullptr;
  GSource* loop_source_ = nullptr;
  pw_context* pw_context_ = nullptr;
  std::unique_ptr<ScreenStream> stream_;
  GSource* stop_later_ = nullptr;
  std::string stop_reason_;

  std::thread thread_;  // last: it starts once everything above is made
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

/*
 * Speaks to the desktop portal over the session bus through GDBus, asynchronously, with every
 * callback on the main context it is given. PortalClient connects, makes method calls whose
 * answers reach their handler only while the wanted predicate holds, and runs portal requests.
 * Each request gets a fresh handle token, a Response subscription on its request path and a serial
 * that makes stale replies and responses ignored. in_flight_ counts asynchronous callbacks still
 * due, each holding a raw pointer to the client; Shutdown cancels them and turns the context until
 * all have come back before it closes the bus.
 */
#include "app/capture/portal/portal_request.h"

#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace pelvar::capture {

namespace {

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// What an asynchronous call carries to its callback.
struct CallClosure {
  PortalClient* client;
  std::function<void(GVariant*, GUnixFDList*, const GError*)> done;
};

struct SignalClosure {
  // Checked at each signal; an empty predicate lets every signal through.
  std::function<bool()> wanted;
  PortalClient::SignalHandler handler;
};

void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
              gpointer closure) {
  const auto& signal = *static_cast<SignalClosure*>(closure);
  if (signal.wanted && !signal.wanted()) return;
  signal.handler(parameters);
}

void FreeSignalClosure(gpointer closure) {
  // GDBus calls this as the subscription's destroy notify; the unique_ptr deletes the closure.
  const std::unique_ptr<SignalClosure> owned(static_cast<SignalClosure*>(closure));
}

}  // namespace

std::string MessageOf(const GError* error) {
  if (error == nullptr) return "unknown error";
  // A copy, so the remote-error prefix is stripped without changing the caller's error.
  ErrorPtr copy(g_error_copy(error));
  g_dbus_error_strip_remote_error(copy.get());
  return copy->message;
}

bool IsDBusError(const GError* error, GDBusError code) {
  return error != nullptr && error->domain == G_DBUS_ERROR && error->code == code;
}

std::string SenderPart(const char* unique_name) {
  // A unique name such as ":1.42" becomes "1_42", the form the sender takes in handle paths.
  std::string sender = unique_name[0] == ':' ? unique_name + 1 : unique_name;
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return sender;
}

std::string NewHandleToken() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  // Tokens look like "pelvar3_123456789": the counter keeps them distinct within the process, the
  // random part below 10^9 across processes.
  return "pelvar" + std::to_string(++counter) + "_" + std::to_string(random() % 1000000000u);
}

SignalSubscription::SignalSubscription(GDBusConnection* bus, guint id)
    : bus_(static_cast<GDBusConnection*>(g_object_ref(bus))), id_(id) {}

SignalSubscription::SignalSubscription(SignalSubscription&& other) noexcept
    : bus_(std::move(other.bus_)), id_(std::exchange(other.id_, 0)) {}

SignalSubscription& SignalSubscription::operator=(SignalSubscription&& other) noexcept {
  if (this != &other) {
    Reset();
    bus_ = std::move(other.bus_);
    // The moved-from subscription gets id 0, so its Reset unsubscribes nothing.
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void SignalSubscription::Reset() {
  // GDBus calls nothing more for the subscription once this returns, and
  // frees its closure later, from the main context: a handler may end its
  // own subscription.
  if (id_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), id_);
  id_ = 0;
  bus_.reset();
}

PortalClient::PortalClient(GMainContext* context, Wanted wanted)
    : context_(context), wanted_(std::move(wanted)), cancellable_(g_cancellable_new()) {}

PortalClient::~PortalClient() = default;

std::string PortalClient::SessionBusAddress() {
  GError* raw_error = nullptr;
  GString address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  ErrorPtr error(raw_error);
  // Throws with the GLib message when no session bus address can be found.
  if (!address) throw std::runtime_error(MessageOf(error.get()));
  return address.get();
}

void PortalClient::Connect(const std::string& address, std::function<void()> connected, ErrorHandler failed) {
  struct ConnectClosure {
    PortalClient* client;
    std::function<void()> connected;
    ErrorHandler failed;
  };
  auto closure = std::make_unique<ConnectClosure>(ConnectClosure{this, std::move(connected), std::move(failed)});
  // Counted before the call starts; the callback takes one off first, even when cancelled or
  // unwanted.
  ++in_flight_;
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable_.get(),
      [](GObject*, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<ConnectClosure> closure(static_cast<ConnectClosure*>(data));
        PortalClient& client = *closure->client;
        GError* raw_error = nullptr;
        GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_finish(result, &raw_error));
        ErrorPtr error(raw_error);
        --client.in_flight_;
        // Once unwanted, the result is dropped: `bus` releases any connection that was made, and
        // neither handler runs.
        if (!client.wanted_()) return;
        if (!bus) {
          closure->failed(error.get());
          return;
        }
        client.bus_ = std::move(bus);
        // sender_ must be set before HandlePath builds any request path.
        client.sender_ = SenderPart(g_dbus_connection_get_unique_name(client.bus_.get()));
        closure->connected();
      },
      closure.release());
}

void PortalClient::Call(const char* interface, const char* method, GVariant* parameters, const GVariantType* reply_type,
                        ReplyHandler done) {
  Invoke(kPortalPath, interface, method, parameters, reply_type, false, std::move(done));
}

void PortalClient::CallWithFds(const char* interface, const char* method, GVariant* parameters,
                               const GVariantType* reply_type, ReplyHandler done) {
  Invoke(kPortalPath, interface, method, parameters, reply_type, true, std::move(done));
}

struct PortalClient::Pending {
  PortalClient* client;
  ReplyHandler done;
};

void PortalClient::Invoke(const char* path, const char* interface, const char* method, GVariant* parameters,
                          const GVariantType* reply_type, bool with_fds, ReplyHandler done) {
  // The Pending passes to GLib until the reply callback takes it back.
  auto pending = std::make_unique<Pending>(Pending{this, std::move(done)});
  ++in_flight_;
  if (with_fds) {
    // A timeout of -1 asks GDBus for its default timeout.
    g_dbus_connection_call_with_unix_fd_list(bus_.get(), kPortalName, path, interface, method, parameters, reply_type,
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, cancellable_.get(),
                                             &PortalClient::OnReplyWithFds, pending.release());
  } else {
    g_dbus_connection_call(bus_.get(), kPortalName, path, interface, method, parameters, reply_type,
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable_.get(), &PortalClient::OnReply, pending.release());
  }
}

void PortalClient::OnReply(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the Pending released in Invoke, so it is freed however this returns.
  const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* raw_error = nullptr;
  VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
  const ErrorPtr error(raw_error);
  pending->client->Deliver(*pending, reply.get(), nullptr, error.get());
}

void PortalClient::OnReplyWithFds(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* raw_error = nullptr;
  GUnixFDList* raw_fds = nullptr;
  VariantPtr reply(
      g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &raw_fds, result, &raw_error));
  // The fd list is owned here: the handler only borrows it for the length of its call.
  GObjectPtr<GUnixFDList> fds(raw_fds);
  const ErrorPtr error(raw_error);
  pending->client->Deliver(*pending, reply.get(), fds.get(), error.get());
}

void PortalClient::Deliver(Pending& pending, GVariant* reply, GUnixFDList* fds, const GError* error) {
  // Taken off before the wanted check, so Shutdown's wait also ends for replies that are dropped.
  --in_flight_;
  if (!wanted_()) return;
  pending.done(reply, fds, error);
}

void PortalClient::Request(const char* interface, const char* method, std::initializer_list<GVariant*> leading,
                           GVariantBuilder* options, ResponseHandler answered, ErrorHandler refused) {
  // With handle_token the request path is known before the call returns, so the Response
  // subscription is in place before the portal can answer.
  const std::string token = NewHandleToken();
  g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  std::vector<GVariant*> parameters(leading);
  parameters.push_back(g_variant_builder_end(options));

  // Each request bumps the serial: if request 1's reply comes after request 2 has started, it
  // carries serial 1, not 2, and is ignored.
  const unsigned serial = ++request_serial_;
  // The path is kPortalPath/request/<sender>/<token>.
  request_path_ = HandlePath("request", token);
  answered_ = std::move(answered);
  ListenForResponse(request_path_);
  Call(interface, method, g_variant_new_tuple(parameters.data(), parameters.size()), G_VARIANT_TYPE("(o)"),
       [this, serial, refused = std::move(refused)](GVariant* reply, GUnixFDList*, const GError* error) {
         // An empty request_path_ means the Response was handled or CloseRequest ran.
         if (serial != request_serial_ || request_path_.empty()) return;  // answered or closed already
         if (error != nullptr) {
           response_subscription_.Reset();
           request_path_.clear();
           refused(error);
           return;
         }
         const gchar* handle = nullptr;
         g_variant_get(reply, "(&o)", &handle);
         if (request_path_ != handle) {
           // Portals older than 0.9 choose the path themselves.
           request_path_ = handle;
           ListenForResponse(request_path_);
         }
       });
}

void PortalClient::ListenForResponse(const std::string& path) {
  const unsigned serial = request_serial_;
  // The serial captured here lets OnResponse ignore a signal left from an earlier request.
  response_subscription_ = SubscribeFrom(kPortalName, kRequestInterface, "Response", path.c_str(), nullptr,
                                         [this, serial](GVariant* parameters) { OnResponse(serial, parameters); });
}

void PortalClient::OnResponse(unsigned serial, GVariant* parameters) {
  if (serial != request_serial_ || request_path_.empty()) return;
  guint32 response = 2;
  GVariant* raw_results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &raw_results);
  VariantPtr results(raw_results);
  // The handler may make the next request at once.
  const ResponseHandler answered = std::move(answered_);
  // State is cleared before the handler runs, so a request the handler starts is not wiped out
  // afterwards.
  response_subscription_.Reset();
  request_path_.clear();
  answered(response, results.get());
}

void PortalClient::CloseRequest() {
  if (request_path_.empty()) return;
  // Kept in a local: the member is cleared before the Close call is sent.
  const std::string request = std::move(request_path_);
  request_path_.clear();
  response_subscription_.Reset();
  // Fire and forget: no reply is awaited and nothing is counted in in_flight_.
  Tell(request, kRequestInterface, "Close");
}

std::string PortalClient::HandlePath(const char* kind, const std::string& token) const {
  return std::string(kPortalPath) + "/" + kind + "/" + sender_ + "/" + token;
}

SignalSubscription PortalClient::Subscribe(const char* interface, const char* signal, const std::string& path,
                                           SignalHandler handler) {
  return SubscribeFrom(kPortalName, interface, signal, path.c_str(), nullptr, std::move(handler));
}

void PortalClient::WatchPortalGone(std::function<void()> gone) {
  // Matches NameOwnerChanged only for the portal's name (arg0); an empty new owner means the name
  // has lost its owner.
  owner_subscription_ =
      SubscribeFrom("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
                    kPortalName, [gone = std::move(gone)](GVariant* parameters) {
                      const gchar* new_owner = nullptr;
                      g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
                      if (new_owner != nullptr && *new_owner == '\0') gone();
                    });
}

SignalSubscription PortalClient::SubscribeFrom(const char* sender, const char* interface, const char* signal,
                                               const char* path, const char* arg0, SignalHandler handler) {
  // Every subscription shares the client's wanted predicate.
  auto closure = std::make_unique<SignalClosure>(SignalClosure{wanted_, std::move(handler)});
  const guint id =
      g_dbus_connection_signal_subscribe(bus_.get(), sender, interface, signal, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
                                         &OnSignal, closure.release(), &FreeSignalClosure);
  return SignalSubscription(bus_.get(), id);
}

void PortalClient::Tell(const std::string& path, const char* interface, const char* method) {
  if (!bus_) return;
  // No reply type, cancellable or callback; NO_AUTO_START keeps the bus from starting a portal
  // that is gone just to deliver this.
  g_dbus_connection_call(bus_.get(), kPortalName, path.c_str(), interface, method, nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

void PortalClient::Shutdown() {
  // Flushes first, so queued messages such as a Close from CloseRequest still go out before the
  // cancellation.
  if (bus_) g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
  g_cancellable_cancel(cancellable_.get());
  // Every callback holds this client: each must have come back.
  while (in_flight_ > 0) g_main_context_iteration(context_, TRUE);
  owner_subscription_.Reset();
  response_subscription_.Reset();
  request_path_.clear();
  // GLib frees an ended subscription's closure from an idle callback of this
  // context: let those run, or a closure ended since the last turn leaks.
  while (g_main_context_pending(context_)) g_main_context_iteration(context_, FALSE);
  // Closed only after every subscription has ended and its closure has been freed.
  if (bus_) g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
  bus_.reset();
}

}  // namespace pelvar::capture

#pragma once

// clang-format off
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
// clang-format on

#include <functional>
#include <initializer_list>
#include <string>

#include "app/capture/portal/glib_owners.h"

// Calls to the desktop portal (org.freedesktop.portal.Desktop) over a D-Bus
// connection of the caller's own. The portal answers most of its methods
// twice: the call returns the path of a Request object at once, and that
// object's Response signal brings the outcome, which may take as long as the
// user takes to decide. PortalClient makes both halves one call. It knows no
// portal interface in particular.

namespace pelvar::capture {

// An error's own text, without the name GDBus puts before a remote error's.
std::string MessageOf(const GError* error);

bool IsDBusError(const GError* error, GDBusError code);

// The part of a portal object path that names the caller: its unique bus
// name without the colon, dots as underscores (":1.42" gives "1_42").
std::string SenderPart(const char* unique_name);

// A token for a request or session handle: unique in this process, hard to
// guess for another, and made of the characters an object path allows.
std::string NewHandleToken();

// A signal subscription, ended with its owner.
class SignalSubscription {
 public:
  SignalSubscription() = default;
  SignalSubscription(GDBusConnection* bus, guint id);
  ~SignalSubscription() { Reset(); }
  SignalSubscription(SignalSubscription&& other) noexcept;
  SignalSubscription& operator=(SignalSubscription&& other) noexcept;
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  void Reset();
  bool Active() const { return id_ != 0; }

 private:
  GObjectPtr<GDBusConnection> bus_;
  guint id_ = 0;
};

// One client of the portal. Lives on one thread, whose thread-default main
// context (given) runs every callback; all members are called there. One
// request is pending at a time. Nothing is delivered once `wanted` says no:
// the caller has finished, or is finishing.
class PortalClient {
 public:
  using Wanted = std::function<bool()>;
  using ErrorHandler = std::function<void(const GError* error)>;
  // `fds`: the descriptors that came with the reply (null for a call
  // without). On an error, `reply` is null.
  using ReplyHandler = std::function<void(GVariant* reply, GUnixFDList* fds, const GError* error)>;
  // The Response signal's two arguments: 0 success, 1 cancelled by the
  // user, 2 ended another way; the results by name.
  using ResponseHandler = std::function<void(guint32 response, GVariant* results)>;
  using SignalHandler = std::function<void(GVariant* parameters)>;

  static constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
  static constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

  PortalClient(GMainContext* context, Wanted wanted);
  ~PortalClient();
  PortalClient(const PortalClient&) = delete;
  PortalClient& operator=(const PortalClient&) = delete;

  // The session bus's address; throws std::runtime_error (GLib's reason)
  // when there is none.
  static std::string SessionBusAddress();

  // Opens a connection of its own to the bus at `address`: closing it at
  // Shutdown ends everything this client subscribed to, and the portal sees
  // the client go. Then `connected` or `failed`.
  void Connect(const std::string& address, std::function<void()> connected, ErrorHandler failed);
  bool Connected() const { return bus_ != nullptr; }

  // A method of the portal object, answered by its reply.
  void Call(const char* interface, const char* method, GVariant* parameters, const GVariantType* reply_type,
            ReplyHandler done);
  // The same for a method whose reply carries file descriptors.
  void CallWithFds(const char* interface, const char* method, GVariant* parameters, const GVariantType* reply_type,
                   ReplyHandler done);

  // A method answered through a Request object. Its parameters are
  // `leading`, then `options` with a new "handle_token" added; the
  // Response is subscribed to before the call, at the path the token gives,
  // so no answer can come too early to be heard. `answered` gets the
  // Response; `refused` the error when the call itself fails.
  void Request(const char* interface, const char* method, std::initializer_list<GVariant*> leading,
               GVariantBuilder* options, ResponseHandler answered, ErrorHandler refused);
  // Closes the pending request, if any: the portal takes its dialog down.
  void CloseRequest();
  bool RequestPending() const { return !request_path_.empty(); }
  const std::string& RequestPath() const { return request_path_; }

  // The path of an object the portal makes for this client from `token`,
  // such as a session: kPortalPath/`kind`/<sender>/`token`.
  std::string HandlePath(const char* kind, const std::string& token) const;

  // `signal` of `interface` from the portal, on the object at `path`.
  SignalSubscription Subscribe(const char* interface, const char* signal, const std::string& path,
                               SignalHandler handler);
  // Calls `gone` when the portal's name loses its owner.
  void WatchPortalGone(std::function<void()> gone);

  // A call whose answer nobody waits for, on the object at `path`.
  void Tell(const std::string& path, const char* interface, const char* method);

  // On the way out: sends what was told, cancels every call and waits for
  // their callbacks (which deliver nothing), ends the subscriptions and
  // closes the connection.
  void Shutdown();

 private:
  struct Pending;
  void Invoke(const char* path, const char* interface, const char* method, GVariant* parameters,
              const GVariantType* reply_type, bool with_fds, ReplyHandler done);
  static void OnReply(GObject* source, GAsyncResult* result, gpointer pending);
  static void OnReplyWithFds(GObject* source, GAsyncResult* result, gpointer pending);
  void Deliver(Pending& pending, GVariant* reply, GUnixFDList* fds, const GError* error);
  void ListenForResponse(const std::string& path);
  void OnResponse(unsigned serial, GVariant* parameters);
  SignalSubscription SubscribeFrom(const char* sender, const char* interface, const char* signal, const char* path,
                                   const char* arg0, SignalHandler handler);

  GMainContext* const context_;
  const Wanted wanted_;
  GObjectPtr<GCancellable> cancellable_;
  GObjectPtr<GDBusConnection> bus_;
  std::string sender_;
  int in_flight_ = 0;
  // The pending request: its path, its Response subscription and handler,
  // and a number that tells its Response from a stale one.
  std::string request_path_;
  SignalSubscription response_subscription_;
  ResponseHandler answered_;
  unsigned request_serial_ = 0;
  SignalSubscription owner_subscription_;
};

}  // namespace pelvar::capture

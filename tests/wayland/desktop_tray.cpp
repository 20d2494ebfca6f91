/*
 * Serves, on the bus at the given address, a minimal tray watcher and notification server, so
 * tests can see what a program puts in the desktop's tray. DesktopTray owns a Service whose
 * constructor connects, registers both objects, claims both well-known names and then runs a GLib
 * main loop on its own thread. OnMethod and OnProperty run on that thread and record registered
 * items and notifications under a mutex. The test thread reads those lists through DesktopTray,
 * and for the tooltip and the menu it calls the first registered item synchronously over the same
 * connection. Destruction stops the loop thread before the connection and context are released.
 */
#include "tests/wayland/desktop_tray.h"

#include <gio/gio.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/capture/portal/glib_owners.h"

namespace pelvar::test {

namespace {

// The constructor relies on this order: the watcher is interfaces[0] and the notifications
// interface is interfaces[1].
constexpr char kInterfaces[] =
    "<node>"
    "<interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface>"
    "<interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
    "</method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/>"
    "</method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "</interface>"
    "</node>";

using capture::TakeError;
using capture::VariantPtr;

// An entry of a dbusmenu layout: (ia{sv}av).
struct MenuEntry {
  int id = 0;
  // label is empty when the layout gives no label, as it may for the root node; enabled stays true
  // when the entry has no enabled property.
  std::string label;
  bool enabled = true;
};

// Appends the node first and then its subtree depth first, so the root comes first and children
// follow in layout order. Each element of av is a variant that wraps another (ia{sv}av) node.
void CollectEntries(GVariant* layout, std::vector<MenuEntry>& entries) {
  gint32 id = 0;
  GVariant* raw_properties = nullptr;
  GVariant* raw_children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &raw_properties, &raw_children);
  // The @ formats return new references, which the VariantPtrs take over and release.
  VariantPtr properties(raw_properties), children(raw_children);
  MenuEntry entry{id, {}, true};
  const gchar* label = nullptr;
  // "&s" borrows the string from properties, so it is copied into entry.label while properties is
  // still alive.
  if (g_variant_lookup(properties.get(), "label", "&s", &label)) entry.label = label;
  gboolean enabled = TRUE;
  if (g_variant_lookup(properties.get(), "enabled", "b", &enabled)) entry.enabled = enabled;
  entries.push_back(entry);
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    VariantPtr boxed(g_variant_get_child_value(children.get(), i));
    VariantPtr child(g_variant_get_variant(boxed.get()));
    CollectEntries(child.get(), entries);
  }
}

}  // namespace

struct DesktopTray::Service {
  // Pushing the new context as thread default makes the connection and the registered objects
  // dispatch into it rather than into the test thread's context. The context is popped again
  // before the loop thread pushes it for itself.
  explicit Service(const std::string& bus_address) : context(g_main_context_new()) {
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) Throw("cannot reach the bus: " + TakeError(error));
    node_info = g_dbus_node_info_new_for_xml(kInterfaces, &error);
    if (node_info == nullptr) Throw("bad introspection: " + TakeError(error));
    // Both objects share one vtable, so OnMethod and OnProperty tell the interfaces apart only by
    // method and property names.
    static const GDBusInterfaceVTable kVTable = {&Service::OnMethod, &Service::OnProperty, nullptr, {}};
    watcher = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node_info->interfaces[0], &kVTable, this,
                                                nullptr, &error);
    if (watcher == 0) Throw("cannot serve the watcher: " + TakeError(error));
    notifications = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node_info->interfaces[1],
                                                      &kVTable, this, nullptr, &error);
    if (notifications == 0) Throw("cannot serve the notifications: " + TakeError(error));
    // Any reply other than 1 (primary owner) makes construction fail, rather than leaving the name
    // queued.
    for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"}) {
      GVariant* reply =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
      if (reply == nullptr) Throw(std::string("cannot own ") + name + ": " + TakeError(error));
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
      if (result != 1) Throw(std::string(name) + " is owned by someone else");
    }
    g_main_context_pop_thread_default(context);
    // The loop thread pushes the context itself, because a thread-default context applies only to
    // the thread that pushed it.
    loop = g_main_loop_new(context, FALSE);
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  }

  ~Service() { Close(); }

  // Throw is called only while the constructor's push is still in effect, hence the pop. Close
  // copes with partly built state because it checks each member.
  [[noreturn]] void Throw(const std::string& text) {
    g_main_context_pop_thread_default(context);
    Close();
    throw std::runtime_error("the desktop's tray: " + text);
  }

  // Joining first ensures no handler runs while the objects and the connection are released. Each
  // member is reset afterwards, so a second call does nothing.
  void Close() {
    if (thread.joinable()) {
      g_main_loop_quit(loop);
      thread.join();
    }
    if (bus != nullptr) {
      if (watcher != 0) g_dbus_connection_unregister_object(bus, watcher);
      if (notifications != 0) g_dbus_connection_unregister_object(bus, notifications);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      bus = nullptr;
    }
    if (loop != nullptr) g_main_loop_unref(loop);
    loop = nullptr;
    if (node_info != nullptr) g_dbus_node_info_unref(node_info);
    node_info = nullptr;
    if (context != nullptr) g_main_context_unref(context);
    context = nullptr;
  }

  // Runs on the loop thread for calls to either object.
  static void OnMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* service = static_cast<Service*>(self);
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* item = nullptr;
      g_variant_get(parameters, "(&s)", &item);
      // An item names its bus name, or only its path on the sender's connection.
      const std::string name = item[0] == '/' ? std::string(sender) : std::string(item);
      {
        // Items is read from the test thread, hence the lock. Duplicate registrations are kept as
        // they come.
        const std::lock_guard lock(service->mutex);
        service->items.push_back(name);
      }
      // Emitted with no destination, so every listener sees the registration.
      g_dbus_connection_emit_signal(service->bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", name.c_str()), nullptr);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (std::strcmp(method, "Notify") == 0) {
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                    nullptr);
      guint32 id = 0;
      {
        const std::lock_guard lock(service->mutex);
        // id is the count after this notification, so ids start at 1 and every Notify adds a new
        // entry.
        service->shown.push_back({summary, body});
        id = static_cast<guint32>(service->shown.size());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (std::strcmp(method, "GetCapabilities") == 0) {
      const gchar* capabilities[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (std::strcmp(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "test tray", "Pelvar tests", "1", "1.2"));
    } else {
      // Any other method, such as RegisterStatusNotifierHost or CloseNotification, succeeds with
      // no reply value and no effect.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  static GVariant* OnProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                              GError**, gpointer self) {
    auto* service = static_cast<Service*>(self);
    // The builder is filled while the mutex is held, which gives a consistent snapshot.
    if (std::strcmp(property, "RegisteredStatusNotifierItems") == 0) {
      GVariantBuilder names;
      g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
      const std::lock_guard lock(service->mutex);
      for (const std::string& item : service->items) g_variant_builder_add(&names, "s", item.c_str());
      return g_variant_builder_end(&names);
    }
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    // Any other property, such as ProtocolVersion, reads as 0.
    return g_variant_new_int32(0);
  }

  // A call to the first item; nothing when there is none or it fails.
  std::optional<VariantPtr> CallItem(const char* path_property, const char* interface, const char* method,
                                     GVariant* parameters, const GVariantType* reply_type) {
    // Only names[0], the first item registered, is ever addressed.
    const std::vector<std::string> names = Items();
    if (names.empty()) {
      // parameters may be a floating reference; sinking it and then unreffing it frees it when it
      // is not handed to the call, which would otherwise consume it.
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return std::nullopt;
    }
    std::string path = "/StatusNotifierItem";
    if (path_property != nullptr) {
      // Reads the item's Menu property, an object path, and calls that path instead of the item
      // path.
      const auto menu = Property(names[0], "Menu");
      if (!menu) {
        if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
        return std::nullopt;
      }
      path = g_variant_get_string(menu->get(), nullptr);
    }
    // The call runs on the calling thread while the loop thread keeps serving. A failure or the 10
    // s timeout drops the error and yields nothing.
    GVariant* reply = g_dbus_connection_call_sync(bus, names[0].c_str(), path.c_str(), interface, method, parameters,
                                                  reply_type, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    return VariantPtr(reply);
  }

  // A property of the item `name`, unboxed.
  std::optional<VariantPtr> Property(const std::string& name, const char* property) {
    // Calls Properties.Get for org.kde.StatusNotifierItem at the fixed item path and unboxes the
    // (v) reply, so callers get the value itself.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, name.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", property),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return VariantPtr(value);
  }

  std::vector<std::string> Items() {
    const std::lock_guard lock(mutex);
    // Returns a copy, so callers can iterate without holding the lock.
    return items;
  }

  std::vector<MenuEntry> MenuEntries() {
    // Asks for the whole tree from id 0: depth -1 sets no limit and the empty list asks for all
    // properties. Child 1 of the reply is the layout that follows the revision number.
    auto layout = CallItem("Menu", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0)),
                           G_VARIANT_TYPE("(u(ia{sv}av))"));
    std::vector<MenuEntry> entries;
    if (!layout) return entries;
    VariantPtr root(g_variant_get_child_value(layout->get(), 1));
    CollectEntries(root.get(), entries);
    return entries;
  }

  // Fetches the layout afresh on each call and returns the first entry whose label matches
  // exactly.
  std::optional<MenuEntry> Entry(const std::string& label) {
    for (const MenuEntry& entry : MenuEntries()) {
      if (entry.label == label) return entry;
    }
    return std::nullopt;
  }

  GMainContext* context;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node_info = nullptr;
  guint watcher = 0;
  guint notifications = 0;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // Guards items and shown, which the loop thread writes and the test thread reads;
  // DesktopTray::Notifications locks it directly.
  std::mutex mutex;
  std::vector<std::string> items;
  std::vector<Notification> shown;
};

DesktopTray::DesktopTray(const std::string& bus_address) : service_(std::make_unique<Service>(bus_address)) {}

DesktopTray::~DesktopTray() = default;

std::vector<std::string> DesktopTray::Items() const { return service_->Items(); }

// The tooltip is (icon name, icon pixmaps, title, text), and only the title is returned. The
// result is empty when there is no item, no tooltip property or a value of another shape.
std::string DesktopTray::ToolTip() const {
  const std::vector<std::string> names = service_->Items();
  if (names.empty()) return {};
  const auto tooltip = service_->Property(names[0], "ToolTip");
  if (!tooltip || !g_variant_is_of_type(tooltip->get(), G_VARIANT_TYPE("(sa(iiay)ss)"))) return {};
  const gchar* title = nullptr;
  g_variant_get(tooltip->get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  return title != nullptr ? title : "";
}

bool DesktopTray::MenuEntryEnabled(const std::string& label) const {
  const auto entry = service_->Entry(label);
  return entry && entry->enabled;
}

// Sends the dbusmenu Event "clicked" with int32 0 as data and timestamp 0. A null reply type
// accepts any reply, so only a failed call counts as failure.
void DesktopTray::PickMenuEntry(const std::string& label) const {
  const auto entry = service_->Entry(label);
  if (!entry) throw std::runtime_error("the tray menu has no entry \"" + label + "\"");
  if (!entry->enabled) throw std::runtime_error("the tray menu's entry \"" + label + "\" is disabled");
  const auto done =
      service_->CallItem("Menu", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", entry->id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!done) throw std::runtime_error("the tray menu's entry \"" + label + "\" could not be picked");
}

std::vector<DesktopTray::Notification> DesktopTray::Notifications() const {
  const std::lock_guard lock(service_->mutex);
  return service_->shown;
}

}  // namespace pelvar::test

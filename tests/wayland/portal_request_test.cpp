// The portal client's requests against a stand-in portal on a bus of its own:
// the Request object's path from the handle token, the Response heard even
// when it comes before the call's reply, the path an old portal chooses
// itself, a Response delivered once, and a refused call.
#include "app/capture/portal/portal_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/wayland/gnome_desktop.h"

namespace pelvar::test {
namespace {

using capture::ErrorPtr;
using capture::GObjectPtr;
using capture::PortalClient;
using capture::VariantPtr;

constexpr const char* kInterface = "org.freedesktop.portal.Test";
constexpr const char* kOldPath = "/org/freedesktop/portal/desktop/request/old/1";

// Runs `context` until `done` says so or the deadline passes; says which.
bool RunUntil(GMainContext* context, const std::function<bool()>& done) {
  bool late = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(kDeadline.count()));
  g_source_set_callback(
      timer,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &late, nullptr);
  g_source_attach(timer, context);
  while (!done() && !late) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  return done();
}

std::string Lookup(GVariant* dictionary, const char* key) {
  const gchar* value = nullptr;
  return dictionary != nullptr && g_variant_lookup(dictionary, key, "&s", &value) ? value : "";
}

// A stand-in for the portal with an interface of its own. Ask(word, options)
// answers through the Request at the path the handle token names, twice
// (the second, an end, must go unheard), before its reply, as a busy portal
// may; AskOld(word, options) replies with a path of its own choosing, as
// portals before 0.9 did, and answers when told; Refuse fails.
class TestPortal {
 public:
  explicit TestPortal(const std::string& bus_address) {
    GError* error = nullptr;
    bus_.reset(g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!bus_) throw std::runtime_error("cannot reach the bus: " + capture::TakeError(error));
    node_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.portal.Test'>"
        "<method name='Ask'><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
        "<arg type='o' direction='out'/></method>"
        "<method name='AskOld'><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
        "<arg type='o' direction='out'/></method>"
        "<method name='Refuse'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
        "</interface></node>",
        &error);
    if (node_ == nullptr) throw std::runtime_error("bad introspection: " + capture::TakeError(error));
    static const GDBusInterfaceVTable kVTable = {&TestPortal::OnCall, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_.get(), "/org/freedesktop/portal/desktop",
                                                      node_->interfaces[0], &kVTable, this, nullptr, &error);
    if (registration_ == 0) throw std::runtime_error("cannot register the object: " + capture::TakeError(error));
    VariantPtr reply(g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "RequestName",
                                                 g_variant_new("(su)", PortalClient::kPortalName, 0u), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    if (!reply) throw std::runtime_error("cannot own the portal's name: " + capture::TakeError(error));
  }

  ~TestPortal() {
    g_dbus_connection_unregister_object(bus_.get(), registration_);
    g_dbus_node_info_unref(node_);
  }

  TestPortal(const TestPortal&) = delete;
  TestPortal& operator=(const TestPortal&) = delete;

  // The Response of the last AskOld.
  void AnswerOld(guint32 response) { Respond(kOldPath, response, old_word_); }

  // The handle tokens the requests carried, in order.
  const std::vector<std::string>& tokens() const { return tokens_; }

 private:
  static void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<TestPortal*>(self)->Answer(sender, method, parameters, invocation);
  }

  void Answer(const std::string& sender, const std::string& method, GVariant* parameters,
              GDBusMethodInvocation* invocation) {
    if (method == "Refuse") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "not you");
      return;
    }
    const gchar* word = nullptr;
    GVariant* raw_options = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &word, &raw_options);
    const VariantPtr options(raw_options);
    const std::string token = Lookup(options.get(), "handle_token");
    tokens_.push_back(token);
    const std::string answer = std::string(word) + " " + Lookup(options.get(), "colour");
    if (method == "AskOld") {
      old_word_ = answer;
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kOldPath));
      return;
    }
    // The caller's part of the path: its unique name without the colon,
    // dots as underscores.
    std::string caller = sender.substr(1);
    for (char& c : caller) {
      if (c == '.') c = '_';
    }
    const std::string path = "/org/freedesktop/portal/desktop/request/" + caller + "/" + token;
    Respond(path, 0, answer);
    Respond(path, 2, "too late");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
  }

  void Respond(const std::string& path, guint32 response, const std::string& answer) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "answer", g_variant_new_string(answer.c_str()));
    g_dbus_connection_emit_signal(bus_.get(), nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", response, &results), nullptr);
    g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
  }

  GObjectPtr<GDBusConnection> bus_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  std::vector<std::string> tokens_;
  std::string old_word_;
};

// One GLib main context for the stand-in and the client, thread-default on
// the test's thread while the test runs.
class PortalRequestTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon (package dbus-daemon)";
    g_main_context_push_thread_default(context_);
    pushed_ = true;
    bus_.emplace();
    portal_.emplace(bus_->address());
    client_.emplace(context_, [this] {
      ++asked_;
      return wanted_;
    });
    bool connected = false;
    client_->Connect(
        bus_->address(), [&] { connected = true; },
        [](const GError* error) { FAIL() << "cannot connect: " << capture::MessageOf(error); });
    ASSERT_TRUE(RunUntil(context_, [&] { return connected; }));
  }

  void TearDown() override {
    if (client_) client_->Shutdown();
    client_.reset();
    portal_.reset();
    bus_.reset();
    if (pushed_) g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  struct Outcome {
    int responses = 0;
    guint32 response = 99;
    std::string answer;
    std::optional<std::string> error;
    bool Arrived() const { return responses > 0 || error.has_value(); }
  };

  // Makes `method`(word, {colour: blue}) a request; its outcome lands in `outcome`.
  void Ask(const char* method, const char* word, Outcome& outcome) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "colour", g_variant_new_string("blue"));
    client_->Request(
        kInterface, method, {g_variant_new_string(word)}, &options,
        [&outcome](guint32 response, GVariant* results) {
          ++outcome.responses;
          outcome.response = response;
          outcome.answer = Lookup(results, "answer");
        },
        [&outcome](const GError* error) { outcome.error = capture::MessageOf(error); });
  }

  // A call of the client's answered: the bus handles a connection's messages
  // in order, so the subscriptions the client asked for before it are in
  // place (the stand-in's signals are routed to it from then on).
  void RoundTrip() {
    bool answered = false;
    client_->Call(kInterface, "Refuse", nullptr, nullptr,
                  [&](GVariant*, GUnixFDList*, const GError*) { answered = true; });
    ASSERT_TRUE(RunUntil(context_, [&] { return answered; }));
  }

  GMainContext* context_ = g_main_context_new();
  bool pushed_ = false;
  bool wanted_ = true;
  int asked_ = 0;  // how often the client asked whether it is still wanted
  std::optional<EmptyBus> bus_;
  std::optional<TestPortal> portal_;
  std::optional<PortalClient> client_;
};

TEST_F(PortalRequestTest, TheResponseAtTheTokensPathIsHeardOnce) {
  Outcome first, second;
  Ask("Ask", "one", first);
  ASSERT_TRUE(RunUntil(context_, [&] { return first.Arrived(); }));
  Ask("Ask", "two", second);
  ASSERT_TRUE(RunUntil(context_, [&] { return second.Arrived() && !client_->RequestPending(); }));
  // The first request's late end came before the second's answer, on the
  // same connection: had it been heard, it would have counted by now.
  EXPECT_EQ(first.responses, 1);
  EXPECT_EQ(first.response, 0u);
  EXPECT_EQ(first.answer, "one blue");
  EXPECT_EQ(second.responses, 1);
  EXPECT_EQ(second.answer, "two blue");
  ASSERT_EQ(portal_->tokens().size(), 2u);
  EXPECT_FALSE(portal_->tokens()[0].empty());
  EXPECT_NE(portal_->tokens()[0], portal_->tokens()[1]);
}

TEST_F(PortalRequestTest, AnOldPortalsOwnPathIsFollowed) {
  Outcome outcome;
  Ask("AskOld", "three", outcome);
  ASSERT_TRUE(RunUntil(context_, [&] { return client_->RequestPath() == kOldPath; }));
  RoundTrip();  // the client listens at the old path before the answer goes
  portal_->AnswerOld(1);
  ASSERT_TRUE(RunUntil(context_, [&] { return outcome.Arrived(); }));
  EXPECT_EQ(outcome.responses, 1);
  EXPECT_EQ(outcome.response, 1u);
  EXPECT_EQ(outcome.answer, "three blue");
  EXPECT_FALSE(client_->RequestPending());
}

TEST_F(PortalRequestTest, ARefusedCallGivesItsError) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  std::optional<std::string> error;
  bool answered = false;
  client_->Request(
      kInterface, "Refuse", {}, &options, [&](guint32, GVariant*) { answered = true; },
      [&](const GError* refusal) { error = capture::MessageOf(refusal); });
  ASSERT_TRUE(RunUntil(context_, [&] { return error.has_value(); }));
  EXPECT_EQ(*error, "not you");
  EXPECT_FALSE(answered);
  EXPECT_FALSE(client_->RequestPending());
}

TEST_F(PortalRequestTest, NothingIsDeliveredOnceUnwanted) {
  Outcome outcome;
  Ask("AskOld", "four", outcome);
  ASSERT_TRUE(RunUntil(context_, [&] { return client_->RequestPath() == kOldPath; }));
  RoundTrip();
  wanted_ = false;
  const int asked = asked_;
  portal_->AnswerOld(0);
  // Nothing else is on its way: the next question is the answer's.
  ASSERT_TRUE(RunUntil(context_, [&] { return asked_ > asked; }));
  EXPECT_EQ(outcome.responses, 0);
}

TEST(PortalSenderPart, IsTheUniqueNameWithoutColonAndDots) {
  EXPECT_EQ(capture::SenderPart(":1.42"), "1_42");
  EXPECT_EQ(capture::SenderPart(":1.2.3"), "1_2_3");
}

}  // namespace
}  // namespace pelvar::test

/*
 * Tries the object layer from outside, over a private session bus, with gdbus and dbus-send
 * processes as the peers. EchoObject is the served object and counts the calls that reach it. The
 * single test keeps one connection throughout and goes from good calls through refusals to a call
 * without reply, a client call and finally a closed connection. The order matters, since the call
 * count carries over from step to step and closing is final.
 */
#include "platform/dbus/connection.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace brennoak::dbus {
namespace {

using runtime::Task;
using namespace std::chrono_literals;

// Answers Echo(s) -> (s) and one property "Word".
class EchoObject final : public ServedObject {
 public:
  // The layer derives its checks from this table: one "in" argument of type "s" makes the input
  // signature "(s)". The static keeps the returned reference valid while the layer's tasks hold it
  // across awaits.
  const InterfaceInfo& info() const override {
    static const InterfaceInfo i{"org.example.Echo",
                                 {{"Echo", {{"text", "s", "in"}, {"", "s", "out"}}}},
                                 {{"Said", {{"text", "s", ""}}}},
                                 {{"Word", "s"}}};
    return i;
  }
  // Echo is the only method declared, so the member name is ignored. The unpacking needs no check
  // because the layer has already compared the signature; text points into body, which lives as
  // long as the coroutine.
  Task<MethodAnswer> call(std::string, Variant body) override {
    // Counted before the reply is made, so a caller that has its answer knows the call is in the
    // count.
    ++calls;
    const gchar* text = nullptr;
    g_variant_get(body.get(), "(&s)", &text);
    co_return Variant::take(g_variant_new("(s)", text));
  }
  Task<std::expected<Variant, DbusError>> get(std::string name) override {
    if (name == "Word") co_return Variant::take(g_variant_new_string("hello"));
    co_return std::unexpected(DbusError::reply(kErrorUnknownProperty, "no " + name));
  }
  Task<std::vector<std::pair<std::string, Variant>>> get_all() override {
    co_return std::vector<std::pair<std::string, Variant>>{
        {"Word", Variant::take(g_variant_new_string("hello"))}};
  }
  DbusError set(std::string name) override {
    return DbusError::reply(kErrorUnknownProperty, "cannot set " + name);
  }
  // Atomic because handlers raise it on the runtime's workers while the test thread reads it.
  std::atomic<int> calls{0};
};

testing::CommandResult gdbus(std::vector<std::string> args) {
  args.insert(args.begin(), "gdbus");
  return testing::run_command(args);
}

TEST(DbusLayer, AnswersItsPathsInItsOwnWordsAndChecksSignatures) {
  BRENNOAK_START_OR_SKIP(bus, testing::PrivateSessionBus::start());
  auto rt = runtime::Runtime::build({.workers = 2, .thread_name = "dbus-test"});
  ASSERT_TRUE(rt);
  auto echo = std::make_shared<EchoObject>();
  auto conn = (*rt)->block_on(
      DbusConnection::connect_session((*rt)->blocking_pool(), {{"/echo", echo}}));
  ASSERT_TRUE(conn) << conn.error().text;
  std::string dest = (*conn)->unique_name();
  // Puts the fixed destination and path in front, so each step names just the method and its
  // arguments.
  auto call = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"call", "--session", "--dest", dest, "--object-path", "/echo"};
    args.insert(args.end(), more.begin(), more.end());
    return gdbus(args);
  };
  auto r = call({"--method", "org.example.Echo.Echo", "hi"});
  // gdbus prints the reply as GVariant text, where a tuple of one element has a trailing comma.
  EXPECT_EQ(r.out, "('hi',)\n") << r.err;
  // Two arguments cannot fit "(s)", so this never reaches EchoObject::call and leaves the count
  // alone.
  r = call({"--method", "org.example.Echo.Echo", "1", "2"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos) << r.err;
  r = call({"--method", "org.example.Echo.Quit"});
  EXPECT_NE(r.err.find("org.freedesktop.DBus.Error.UnknownMethod: Unknown method 'Quit'"),
            std::string::npos)
      << r.err;
  // The interface is right and the property wrong, so the refusal comes from EchoObject::get, and
  // its name and text must arrive unchanged.
  r = call({"--method", "org.freedesktop.DBus.Properties.Get", "org.example.Echo", "Nope"});
  EXPECT_NE(r.err.find("org.freedesktop.DBus.Error.UnknownProperty: no Nope"), std::string::npos)
      << r.err;
  // The angle brackets are GVariant notation for a variant, which Set's third argument has to be.
  r = call({"--method", "org.freedesktop.DBus.Properties.Set", "org.example.Echo", "Word",
            "<'x'>"});
  EXPECT_NE(r.err.find("cannot set Word"), std::string::npos) << r.err;
  r = call({"--method", "org.freedesktop.DBus.Properties.GetAll", "org.example.Echo"});
  EXPECT_EQ(r.out, "({'Word': <'hello'>},)\n") << r.err;
  r = call({"--method", "org.freedesktop.DBus.Introspectable.Introspect"});
  EXPECT_NE(r.out.find("<arg name=\"text\" type=\"s\" direction=\"in\"/>"),
            std::string::npos)
      << r.out;
  // Peer stays GDBus's own.
  r = call({"--method", "org.freedesktop.DBus.Peer.Ping"});
  EXPECT_EQ(r.status, 0) << r.err;
  // No reply expected: the handler runs all the same.
  int before = echo->calls;
  // Without --print-reply, dbus-send marks the call as expecting no reply and exits without
  // waiting, so its status says nothing about the handler.
  auto sent = testing::run_command({"dbus-send", "--session", "--type=method_call", "--dest=" + dest, "/echo",
                                    "org.example.Echo.Echo", "string:quiet"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  r = call({"--method", "org.example.Echo.Echo", "after"});
  EXPECT_EQ(r.out, "('after',)\n");
  // Calls run as tasks of their own, so the quiet one may still be finishing.
  for (int i = 0; i < 500 && echo->calls != before + 2; ++i) std::this_thread::sleep_for(10ms);
  // The two are the quiet call and "after": only "hi" was counted earlier, so the count goes from
  // 1 to 3. The wait above gives up after 500 steps of 10 ms, about five seconds.
  EXPECT_EQ(echo->calls, before + 2);
  // A client call with a time limit to a name nobody owns fails as an error reply.
  auto args = Variant::take(g_variant_new("(s)", "x"));
  auto answered = (*rt)->block_on((*conn)->call("org.example.Nobody", "/x", "org.example.X", "Y",
                                                args, "()", 2000ms));
  ASSERT_FALSE(answered);
  // A name in the error shows it is the bus's reply and not a time-out, which would be a Failure
  // with an empty name.
  EXPECT_EQ(answered.error().name, "org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_TRUE(is_standard_error_name(answered.error().name));
  EXPECT_FALSE(is_standard_error_name("org.example.Refused"));
  (*conn)->close();
  EXPECT_FALSE((*conn)->emit_signal("/echo", "org.example.Echo", "Said",
                                    Variant::take(g_variant_new("(s)", "x"))));
}

}  // namespace
}  // namespace brennoak::dbus

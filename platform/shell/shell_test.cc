/*
 * Checks the responder's single-answer rule, the opener's scheme filter and the recording app as a
 * whole. The last test drives a command through a real runtime with two workers, so its answer
 * crosses threads before invoke returns.
 */
#include "platform/shell/recording.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/runtime/runtime.h"

namespace brennoak::shell {
namespace {

TEST(Responder, AnswersOnceAndAnUnansweredRequestIsAnError) {
  std::vector<std::expected<nlohmann::ordered_json, std::string>> got;
  {
    Responder r([&](auto v) { got.push_back(std::move(v)); });
    r.resolve(1);
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  { Responder dropped([&](auto v) { got.push_back(std::move(v)); }); }
  // One entry comes from resolve, with the late reject ignored, and one from the destructor of the
  // unanswered responder.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*got[0], 1);
  EXPECT_EQ(got[1].error(), "the command ended without an answer");
}

TEST(Opener, OnlyItsFourSchemes) {
  for (auto url : {"http://x", "HTTPS://x", "mailto:a@b", "tel:123"}) EXPECT_TRUE(opener_allows(url)) << url;
  for (auto url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "nocolon"}) {
    EXPECT_FALSE(opener_allows(url)) << url;
  }
}

struct Dark {
  static constexpr const char* kShellName = "test::Dark";
};

TEST(Recording, StateWindowsLateAnswersAndEvents) {
  auto rt = *runtime::Runtime::build({.workers = 2});
  RecordingApp app(*rt);
  app.states().manage(std::make_shared<Dark>());
  EXPECT_NE(app.try_state<Dark>(), nullptr);
  // The death test runs in a child process, so this process carries on with its one registered
  // value.
  EXPECT_DEATH(app.states().manage(std::make_shared<Dark>()), "test::Dark");

  ASSERT_TRUE(app.create_window({.label = "main"}));
  EXPECT_FALSE(app.create_window({.label = "main"})) << "labels are unique";
  EXPECT_FALSE(app.open_url("file:///etc/passwd"));

  EXPECT_EQ(app.invoke("main", "nope", {}).error(), "Command nope not found");
  app.set_command_handler([](App& a, Invocation inv) {
    // Answered later, from another thread.
    std::thread([&a, inv] {
      // Emitting before resolving matters: invoke returns once resolved, and the event count is
      // checked right after. The copied inv keeps the responder alive after the handler has
      // returned.
      a.emit("done", inv.args);
      inv.responder->resolve(inv.args["n"].get<int>() + 1);
    }).detach();
  });
  EXPECT_EQ(*app.invoke("main", "add", {{"n", 41}}), 42);
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].event, "done");
}

}  // namespace
}  // namespace brennoak::shell

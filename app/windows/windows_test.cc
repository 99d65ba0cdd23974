/*
 * Checks that an activation token serves once and only while young, and that the text of a vorle
 * id survives a round trip. The age limits are tested on a clock moved by hand; the tests that go
 * through the shell use the real clock and a recording app that notes what each window was
 * presented with. Those register an Activation in the app's state before recording a token.
 */
#include "app/windows/windows.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/ed25519/ed25519.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/recording.h"

namespace brennoak::app::windows {
namespace {

using namespace std::chrono_literals;

struct ManualClock {
  // Shared with the functions fn() gives out, so an Activation built earlier still sees a later
  // advance().
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<Clock::time_point()> fn() const {
    auto n = ns;
    return [n] { return Clock::time_point(std::chrono::nanoseconds(n->load())); };
  }
  void advance(std::chrono::nanoseconds d) { *ns += d.count(); }
};

TEST(Activation, ATokenIsUsedWithinTwoSecondsAndTakenEitherWay) {
  struct Case {
    std::chrono::milliseconds age;
    bool used;
  };
  // The limit is exclusive: 1900 ms still yields the token, exactly 2000 ms does not, and in both
  // cases take() leaves nothing held.
  for (auto c : {Case{0ms, true}, Case{1900ms, true}, Case{2000ms, false}, Case{5000ms, false}}) {
    ManualClock clock;
    clock.advance(10s);
    Activation activation(clock.fn());
    activation.record("tok");
    clock.advance(c.age);
    auto taken = activation.take();
    EXPECT_EQ(taken.has_value(), c.used) << c.age.count() << " ms";
    EXPECT_TRUE(activation.empty()) << c.age.count() << " ms";
  }
}

TEST(Activation, TwoWindowsInARowOnlyTheFirstGetsTheToken) {
  auto rt = *runtime::Runtime::build({.workers = 1});
  shell::RecordingApp app(*rt);
  app.states().manage(std::make_shared<Activation>());
  ASSERT_TRUE(app.create_window({.label = "main"}));
  ASSERT_TRUE(app.create_window({.label = "share-x"}));
  record_activation_token(app, "tok");
  show_main_window(app);
  // The main window has already used up "tok", so this window is still presented, but without a
  // startup id.
  bring_window_forward(app, "share-x", activation_lock(app));
  EXPECT_EQ(app.window("main")->startup_id, std::optional<std::string>("tok"));
  EXPECT_EQ(app.window("share-x")->presented, 1);
  EXPECT_EQ(app.window("share-x")->startup_id, std::nullopt);
}

TEST(Activation, WaitingKeepsOnForATokenOlderThanTheClickAndEndsAfterAbout300Ms) {
  auto rt = *runtime::Runtime::build({.workers = 1});
  shell::RecordingApp app(*rt);
  app.states().manage(std::make_shared<Activation>());
  record_activation_token(app, "old");
  // Read after "old" was recorded, so that token counts as older than the click and cannot end the
  // wait.
  auto click = Clock::now();
  auto began = Clock::now();
  wait_for_activation_token(app, click, began);
  auto waited = Clock::now() - began;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);
  // A token newer than the click ends the wait at once.
  record_activation_token(app, "new");
  // Restarted because the first wait already used up 300 ms; click stays as it was, which makes
  // "new" the later of the two.
  began = Clock::now();
  wait_for_activation_token(app, click, began);
  EXPECT_LT(Clock::now() - began, 300ms);
}

TEST(Activation, ShowMainWindowWithoutOneDoesNothing) {
  auto rt = *runtime::Runtime::build({.workers = 1});
  shell::RecordingApp app(*rt);
  app.states().manage(std::make_shared<Activation>());
  record_activation_token(app, "tok");
  show_main_window(app);
  EXPECT_FALSE(app.state<Activation>().empty()) << "the token stays for a window that exists";
}

TEST(VorleIdText, RoundTripAndRefusals) {
  auto key = core::new_signing_key();
  auto pk = key.public_key();
  auto id = core::vorle_id_from_bytes(pk);
  ASSERT_TRUE(id);
  auto hex = vorle_id_hex(*id);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(parse_vorle_id(hex), *id);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_vorle_id(upper), *id);
  std::string not_point;
  // Not every y has a matching x on the curve, so a small one that fails to decode turns up
  // quickly. Its hex has the right length and digits, leaving the point check as the only ground
  // for refusal.
  for (int y = 2; y < 256 && not_point.empty(); ++y) {
    std::array<std::uint8_t, 32> b{};
    b[0] = static_cast<std::uint8_t>(y);
    if (!core::decodes_to_point(b)) not_point = core::VorleId{b}.to_hex();
  }
  ASSERT_FALSE(not_point.empty());
  // In order: 63 digits, 65 digits, a sign in the first place, 62 digits plus a two-byte character
  // (64 bytes again), and a last letter outside the hex range.
  std::vector<std::string> bad = {hex.substr(1), hex + "0", "+" + hex.substr(1),
                                  hex.substr(2) + "\xc3\xa9", std::string(63, '0') + "g",
                                  not_point};
  for (auto& t : bad) EXPECT_EQ(parse_vorle_id(t), std::unexpected(std::string("not a vorle id"))) << t;
}

}  // namespace
}  // namespace brennoak::app::windows

/*
 * Checks the confirmation windows against a recording application: labels, page address, height,
 * replacement and failure. The fixture registers an empty Receivers state, and one test fills its
 * status map to change the height.
 */
#include "app/dialog/dialog.h"

#include <gtest/gtest.h>

#include "app/receiving/holder.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/recording.h"

namespace brennoak::app::dialog {
namespace {

// Members are built in order and destroyed in reverse: app refers to rt, so rt must be declared
// before it.
struct DialogTest : ::testing::Test {
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::build({.workers = 1});
  shell::RecordingApp app{*rt};
  std::shared_ptr<receiving::Receivers> receivers = std::make_shared<receiving::Receivers>();
  DialogTest() { app.states().manage(receivers); }
};

// Each test runs in a process of its own, so the first dialog of the run is confirm-0.
TEST_F(DialogTest, OneConfirmationWindowAtATimeWithCountedLabels) {
  ASSERT_TRUE(open_confirm_window(app, std::nullopt));
  auto quit = app.window("confirm-0");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->config.url, "index.html#quit");
  EXPECT_EQ(quit->config.title, "Brennoak");
  EXPECT_EQ(quit->config.width, 420);
  EXPECT_EQ(quit->config.height, 230);
  EXPECT_FALSE(quit->config.resizable);
  EXPECT_TRUE(quit->config.always_on_top);
  EXPECT_TRUE(quit->config.centered);
  EXPECT_FALSE(quit->config.focus);

  // The second dialog is of the other kind, which shows that closing goes by the label prefix.
  core::VorleId id{{9}};
  ASSERT_TRUE(open_confirm_window(app, id));
  EXPECT_EQ(app.closed(), std::vector<std::string>{"confirm-0"}) << "the quit dialog is replaced";
  auto stop = app.window("confirm-1");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->config.url, "index.html#stop/" + id.to_hex());
  EXPECT_EQ(stop->config.height, 230);
}

TEST_F(DialogTest, TheQuitDialogIsTallerWhileAVorleDownloads) {
  // A paused vorle alone keeps 230; only the downloading one added below raises it to 320. The
  // height is set at creation, hence the second open.
  receivers->status[core::VorleId{{1}}] = receiving::ReceiverStatus{"paused"};
  ASSERT_TRUE(open_confirm_window(app, std::nullopt));
  ASSERT_EQ(app.windows().size(), 1u);
  EXPECT_EQ(app.windows()[0].config.height, 230);
  receivers->status[core::VorleId{{2}}] = receiving::ReceiverStatus{"downloading"};
  ASSERT_TRUE(open_confirm_window(app, std::nullopt));
  ASSERT_EQ(app.windows().size(), 1u);
  EXPECT_EQ(app.windows()[0].config.height, 320);
}

TEST_F(DialogTest, AWindowThatCannotBeBuiltIsTheError) {
  // A dialog is opened before creation is made to fail, to show that it goes even though nothing
  // takes its place.
  ASSERT_TRUE(open_confirm_window(app, std::nullopt));
  app.fail_window_creation(true);
  EXPECT_FALSE(open_confirm_window(app, std::nullopt));
  EXPECT_TRUE(app.window_labels().empty()) << "the earlier dialog was closed";
}

}  // namespace
}  // namespace brennoak::app::dialog

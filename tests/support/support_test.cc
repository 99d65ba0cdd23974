// The test services themselves: a private bus with a real Secret Service, and a display.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <fstream>

#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace brennoak::testing {
namespace {

const SecretSchema* test_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};  // the attributes' list ends at the first without a name
    s.name = "org.brennoak.Test";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

TEST(TempDir, IsRemovedWithEverythingInIt) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    std::filesystem::create_directories(dir.path() / "a" / "b");
    std::ofstream(dir.path() / "a" / "b" / "f") << "x";
    std::filesystem::permissions(dir.path() / "a", std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_exec);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// Both folders reach the test programs through ctest, so fixtures of the source tree are found
// without a path compiled in.
TEST(TestEnvironment, NamesTheSourceTreeAndTheBuiltPrograms) {
  ASSERT_NE(std::getenv("BRENNOAK_SOURCE_DIR"), nullptr);
  ASSERT_NE(std::getenv("BRENNOAK_BIN_DIR"), nullptr);
  EXPECT_TRUE(std::filesystem::exists(source_path("tests/support/fake_secret_service.py")));
  EXPECT_EQ(bin_path("brennoak-probe").parent_path(), std::getenv("BRENNOAK_BIN_DIR"));
}

TEST(RunCommand, CapturesOutputsAndStatusAndFeedsInput) {
  auto r = run_command({"sh", "-c", "cat; echo err >&2; exit 3"}, "in");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "in");
  EXPECT_EQ(r.err, "err\n");
}

TEST(SecretServiceFixture, StoresAndReadsBackASecretOnItsPrivateBus) {
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string user_bus = before ? before : "";
  BRENNOAK_START_OR_SKIP(bus, PrivateSessionBus::start());
  EXPECT_NE(bus->address(), user_bus);
  auto keyring = bus->start_secret_service();
  if (!keyring) GTEST_SKIP() << keyring.error();
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(test_schema(), SECRET_COLLECTION_DEFAULT, "label",
                                               "s3cret", nullptr, &error, "name", "one", nullptr);
  ASSERT_TRUE(stored) << (error ? error->message : "");
  gchar* back = secret_password_lookup_sync(test_schema(), nullptr, &error, "name", "one", nullptr);
  ASSERT_NE(back, nullptr) << (error ? error->message : "");
  EXPECT_STREQ(back, "s3cret");
  secret_password_free(back);
  // The keyring files live in the throw-away data folder, not the user's.
  EXPECT_TRUE(std::filesystem::exists(bus->folder() / "data" / "keyrings"));
}

TEST(XvfbFixture, GivesADisplayThatAcceptsClients) {
  BRENNOAK_START_OR_SKIP(x, XvfbDisplay::start());
  ASSERT_FALSE(x->display().empty());
  if (!have_program("xdpyinfo")) GTEST_SKIP() << "xdpyinfo is not installed";
  auto r = run_command({"xdpyinfo", "-display", x->display()});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace brennoak::testing

// The Secret Service store against a real gnome-keyring-daemon and against the fake Secret
// Service, each on a private session bus that the test starts itself (one per test process).
#include <gtest/gtest.h>

#include "core/secret/secret.h"
#include "tests/support/secret_service.h"
#include "tests/support/session_bus.h"

namespace brennoak::core::keyring_secret_store_test {
namespace {

using testing::FakeSecretServiceBus;
using testing::PrivateSessionBus;
using testing::run_command;

// Each byte of the id gets the same value, so id_of(0xab) turns up in a name's text as "ab" 32
// times.
VorleId id_of(std::uint8_t byte) {
  VorleId id;
  id.bytes.fill(byte);
  return id;
}

// The ASSERT macros need a void function, so the failure is recorded with ADD_FAILURE and the
// caller gets null. A test has to check the pointer before it uses it.
std::shared_ptr<SecretStore> open_or_fail() {
  auto store = open_secret_store(SecretBackend::secret_service());
  if (!store) {
    ADD_FAILURE() << store.error().message();
    return nullptr;
  }
  return *store;
}

// The bus has to run before the keyring daemon, and both before a store is opened. A skip in SetUp
// also keeps the test body from running, so a machine without these programs reports a skip and
// not a failure.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = PrivateSessionBus::start();
    if (!bus) GTEST_SKIP() << bus.error();
    // The member owns the bus, so it outlives SetUp and lasts for the whole test body.
    bus_ = std::move(*bus);
    if (auto keyring = bus_->start_secret_service(); !keyring) GTEST_SKIP() << keyring.error();
    if (!testing::have_program("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
  }
  std::unique_ptr<PrivateSessionBus> bus_;
};

TEST_F(KeyringTest, KeysAreMadeReadBackReplacedAndDeleted) {
  auto store = open_or_fail();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->label(), "Secret Service");
  EXPECT_FALSE(store->check());
  auto name = SecretName::signing_key(id_of(0xab));

  // Two layers are checked here: the outer result must be a success and the optional inside it
  // empty, because a missing entry is no error. Deleting it must succeed as well.
  auto missing = store->get(name);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(store->delete_entry(name));

  SecretBytes key(32);
  // The largest value is 31 * 7 = 217, which still fits in a byte. The zero then put at index 5
  // would cut the value short if it were handled as a C string.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  key[5] = 0;  // binary, not text
  ASSERT_TRUE(store->set(name, key));
  auto got = store->get(name);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, key);

  // The second set uses the same name, so it has to replace the first value. The search below
  // relies on this when it expects a single item.
  SecretBytes other(32, 0x5a);
  ASSERT_TRUE(store->set(name, other));
  EXPECT_EQ(**store->get(name), other);

  // One item, found under this program's attributes and label by an independent client.
  auto search = run_command({"secret-tool", "search", "--all", "service", "brennoak"});
  const std::string found = search.out + search.err;  // secret-tool splits its lines over both
  // The first and last "[/" are at the same place when there is one item. With none, both calls
  // give npos and would also be equal; the label check that follows catches that case.
  EXPECT_EQ(found.find("[/"), found.rfind("[/")) << found;  // exactly one item
  EXPECT_NE(found.find("label = keyring:" + name.text() + "@brennoak\n"), std::string::npos)
      << found;
  EXPECT_NE(found.find("attribute.username = " + name.text() + "\n"), std::string::npos) << found;
  EXPECT_EQ(found.find("attribute.target"), std::string::npos);

  ASSERT_TRUE(store->delete_entry(name));
  EXPECT_FALSE(store->get(name)->has_value());
  // Asking secret-tool as well shows that the item has left the keyring itself; its lookup exits
  // with a non-zero status when nothing matches.
  auto after = run_command({"secret-tool", "lookup", "service", "brennoak", "username", name.text()});
  EXPECT_NE(after.status, 0);
}

// This goes the other way round: secret-tool writes the item with the same label and attributes,
// and the store must find it by name and return the text unchanged, without an added newline.
TEST_F(KeyringTest, FindsWhatTheCompanionProgramWrote) {
  auto name = SecretName::vorle_ticket(id_of(0x11));
  auto stored = run_command({"secret-tool", "store", "--label=keyring:" + name.text() + "@brennoak",
                             "service", "brennoak", "username", name.text()},
                            "brennoak-ticket");
  ASSERT_EQ(stored.status, 0) << stored.err;
  auto store = open_or_fail();
  ASSERT_TRUE(store);
  auto got = store->get(name);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(std::string(got->value().begin(), got->value().end()), "brennoak-ticket");
}

TEST_F(KeyringTest, HealthCheckPassesAndLeavesNothingBehind) {
  auto store = open_or_fail();
  ASSERT_TRUE(store);
  auto r = keyring_health_check(*store);
  ASSERT_TRUE(r) << r.error().message();
  auto search = run_command({"secret-tool", "search", "--all", "service", "brennoak"});
  // An item could show up on either stream of secret-tool, so both are checked for leftovers of
  // the health check.
  EXPECT_EQ(search.out, "");
  EXPECT_EQ(search.err.find("[/"), std::string::npos) << search.err;
}

TEST(SecretServiceMissing, OpeningEndsWithTheAdvice) {
  // The bus is up but no secret service is started on it, so opening the store itself has to fail.
  FakeSecretServiceBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.why();
  auto r = open_secret_store(SecretBackend::secret_service());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SecretStoreError::Kind::Unavailable);
  const std::string message = r.error().message();
  const std::string start = "no secure storage available (Secret Service): ";
  const std::string advice =
      ". Start and unlock a keyring (GNOME Keyring or KWallet), or use a key file instead";
  // Searching backwards from position 0 can match at the very start alone, which makes this a
  // prefix test.
  EXPECT_EQ(message.rfind(start, 0), 0u) << message;
  // The size is checked first because the subtraction below is unsigned and would wrap around for
  // a message shorter than the advice.
  ASSERT_GE(message.size(), advice.size());
  EXPECT_EQ(message.substr(message.size() - advice.size()), advice) << message;
  EXPECT_NE(message.find("org.freedesktop.secrets"), std::string::npos) << message;
}

class FakeServiceTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from this helper but not from the test that called it. That is why a test
  // has to look at IsSkipped() right after start() and return by itself.
  void start(const std::string& mode, const std::string& preload = {}) {
    if (!bus_.ok()) GTEST_SKIP() << bus_.why();
    if (auto why = bus_.start_fake_secret_service(mode, preload); !why.empty()) GTEST_SKIP() << why;
  }
  FakeSecretServiceBus bus_;
};

// The store is opened while the service still runs, so the loss shows in the later get, as Backend
// and not as the Unavailable of a failed opening.
TEST_F(FakeServiceTest, AServiceThatGoesAwayIsAPlatformFailure) {
  start("normal");
  if (IsSkipped()) return;
  auto store = open_or_fail();
  ASSERT_TRUE(store);
  bus_.stop_secret_service();
  auto r = store->get(SecretName::node_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SecretStoreError::Kind::Backend);
  EXPECT_EQ(r.error().message().rfind("Secret Service failed: platform failure: ", 0), 0u)
      << r.error().message();
}

TEST_F(FakeServiceTest, ItemsCarryExactlyTheAttributesLabelAndContentType) {
  start("normal");
  if (IsSkipped()) return;
  auto store = open_or_fail();
  ASSERT_TRUE(store);
  const std::uint8_t value[] = {0x00, 0xff, 0x10};
  ASSERT_TRUE(store->set(SecretName::node_key(), value));
  // The whole state is compared as text, so an extra attribute or a second item would fail too.
  // The secret is shown in hex: the bytes 0x00, 0xff, 0x10 read "00ff10".
  EXPECT_EQ(bus_.fake_state(),
            "[{\"path\": \"/org/freedesktop/secrets/collection/login/1\", \"label\": "
            "\"keyring:node-key@brennoak\", \"attributes\": {\"service\": \"brennoak\", "
            "\"username\": \"node-key\"}, \"content_type\": \"application/octet-stream\", "
            "\"secret\": \"00ff10\"}]");
  EXPECT_EQ(**store->get(SecretName::node_key()), SecretBytes(value, value + 3));
}

// Opening succeeds on a locked collection; the refusal comes with each operation. The set uses a
// name that was not preloaded, so creating a new item is covered as well as reading and deleting
// an existing one.
TEST_F(FakeServiceTest, ALockedCollectionIsAccessDenied) {
  start("locked", "node-key=0102");
  if (IsSkipped()) return;
  auto store = open_or_fail();
  ASSERT_TRUE(store);
  const std::string message = "access to Secret Service was denied or it is locked: the keyring is locked";
  auto got = store->get(SecretName::node_key());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), message);
  const std::uint8_t value[] = {1};
  auto set = store->set(SecretName::signing_key(id_of(2)), value);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), message);
  auto deleted = store->delete_entry(SecretName::node_key());
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), message);
}

TEST_F(FakeServiceTest, ADismissedPromptIsAccessDenied) {
  start("dismiss", "node-key=0102");
  if (IsSkipped()) return;
  auto store = open_or_fail();
  ASSERT_TRUE(store);
  auto got = store->get(SecretName::node_key());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "access to Secret Service was denied or it is locked: the unlock prompt was dismissed");
  // The health check hands the store's own error on unchanged and does not turn it into an
  // Unreliable one.
  auto check = keyring_health_check(*store);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(),
            "access to Secret Service was denied or it is locked: the unlock prompt was dismissed");
}

// With two items under one name the store cannot tell which is right, so both get and delete_entry
// must refuse instead of picking one.
TEST_F(FakeServiceTest, TwoMatchingItemsAreRefused) {
  start("duplicate");
  if (IsSkipped()) return;
  auto store = open_or_fail();
  ASSERT_TRUE(store);
  auto name = SecretName::vorle_key(id_of(3));
  const std::uint8_t value[] = {1, 2};
  ASSERT_TRUE(store->set(name, value));
  ASSERT_TRUE(store->set(name, value));  // the fake keeps both
  const std::string message = "Secret Service failed: more than one matching entry";
  auto got = store->get(name);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), message);
  auto deleted = store->delete_entry(name);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), message);
}

TEST_F(FakeServiceTest, AStoreGivingBackOtherBytesFailsTheHealthCheckAndIsCleaned) {
  start("other-bytes");
  if (IsSkipped()) return;
  auto store = open_or_fail();
  ASSERT_TRUE(store);
  auto r = keyring_health_check(*store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Secret Service did not give back what was written to it: a test entry came back with "
            "different content");
  // The health check deletes its entry before it compares the bytes, so the fake holds nothing
  // even though the check failed.
  EXPECT_EQ(bus_.fake_state(), "[]");
}

}  // namespace
}  // namespace brennoak::core::keyring_secret_store_test

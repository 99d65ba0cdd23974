// Preparing a vorle's serving against a real state database, real lock files and an in-memory
// key store with faults.
#include <gtest/gtest.h>

#include "core/ed25519/ed25519.h"
#include "core/lock_file/lock_file.h"
#include "core/store/sqlite/open.h"
#include "core/transport/peer/publisher.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core::transport::peer {
namespace {

namespace fs = std::filesystem;

// The test's own error for the open step, used to show that prepare_serving hands the opener's
// error type back unchanged.
struct OpenFailed {
  std::string text;
};

// Each test gets a fresh directory for its database and lock files. The key store is shared by
// pointer with what the opener returns, so faults set or keys deleted by a test are met by the
// next prepare.
class PrepareServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_state_database(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
  }
  // A vorle with its own node key, all its keys in the key store.
  store::OwnedVorle vorle() {
    auto signing = new_signing_key();
    store::OwnedVorle row;
    row.vorle_id = VorleId{signing.public_key()};
    row.name = "Photos";
    row.root_path = dir_.path() / "Photos";
    row.created_at_ms = 1;
    auto node = net::SecretKey::generate();
    // The row carries the public half of the node key whose seed is stored below, so a loaded key
    // can be checked against its row.
    row.node_id = NodeId{node.public_key().bytes};
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a helper that
    // returns a row cannot do.
    EXPECT_TRUE(store_->add_owned_vorle(row));
    std::array<std::uint8_t, 32> key;
    key.fill(7);
    EXPECT_TRUE(secrets_->set(SecretName::signing_key(row.vorle_id), signing.seed()));
    EXPECT_TRUE(secrets_->set(SecretName::vorle_key(row.vorle_id), key));
    EXPECT_TRUE(secrets_->set(SecretName::vorle_node_key(row.vorle_id), node.seed()));
    return row;
  }
  auto prepare(const VorleId& id) {
    auto open = [this]() -> std::expected<std::shared_ptr<SecretStore>, OpenFailed> {
      // Counted before the fault is looked at, so a failed opening counts too.
      ++opened_;
      if (!open_fails_.empty()) return std::unexpected(OpenFailed{open_fails_});
      return secrets_;
    };
    return prepare_serving(dir_.path(), *store_, id, open);
  }
  // Whether another holder gets the vorle's sharing lock now.
  bool share_lock_free(const VorleId& id) {
    // A lock got here is held by the local alone and goes at return, so asking does not keep it
    // from the next prepare.
    auto other = try_lock_file(share_lock_path(dir_.path(), id));
    return other && other->has_value();
  }

  // Declared first and so destroyed last: the state store lets go of its database before the
  // directory is removed.
  testing::TempDir dir_;
  std::shared_ptr<store::StateStore> store_;
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  std::string open_fails_;
  int opened_ = 0;
};

TEST_F(PrepareServingTest, TheLocksStayHeldWithTheLoadedKeys) {
  auto row = vorle();
  auto prepared = prepare(row.vorle_id);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(prepared->keys->row, row);
  EXPECT_EQ(prepared->keys->node_key.public_key().bytes, row.node_id->bytes);
  EXPECT_EQ(prepared->locks.row, row);
  EXPECT_FALSE(share_lock_free(row.vorle_id)) << "the serving keeps the sharing lock";
  // The health check left nothing behind in the key store.
  EXPECT_EQ(secrets_->names().size(), 3u);
  // The first serving still holds its locks, so the second call stops at the lock step even within
  // one process.
  auto again = prepare(row.vorle_id);
  ASSERT_FALSE(again);
  ASSERT_EQ(again.error().index(), 2u);
  EXPECT_TRUE(std::get<2>(again.error()).is<LockError::VorleInUse>());
  { auto gone = std::move(*prepared); }
  // The serving was moved into a block that has ended, which let its locks go although `prepared`
  // is still in scope.
  EXPECT_TRUE(share_lock_free(row.vorle_id));
}

// The error's index tells the step that failed: 0 opening the key store, 1 its health check, 2 the
// locks, 3 loading the keys. Each part clears the fault before it, so the next call gets one step
// further.
TEST_F(PrepareServingTest, TheFirstFailureIsReturnedAsItsStepGaveIt) {
  auto row = vorle();
  open_fails_ = "no key store here";
  auto not_opened = prepare(row.vorle_id);
  ASSERT_FALSE(not_opened);
  ASSERT_EQ(not_opened.error().index(), 0u);
  EXPECT_EQ(std::get<0>(not_opened.error()).text, "no key store here");
  open_fails_.clear();

  MemorySecretStore::Faults faults;
  faults.drop_writes = true;
  // Set only after vorle() has stored its keys, so the fault meets the health check's writes and
  // not the set-up.
  secrets_->set_faults(faults);
  auto unhealthy = prepare(row.vorle_id);
  ASSERT_FALSE(unhealthy);
  EXPECT_EQ(unhealthy.error().index(), 1u);
  EXPECT_TRUE(share_lock_free(row.vorle_id)) << "no lock is taken before the check passes";
  secrets_->set_faults({});

  auto unknown = prepare(VorleId{new_signing_key().public_key()});
  ASSERT_FALSE(unknown);
  ASSERT_EQ(unknown.error().index(), 2u);
  EXPECT_EQ(std::get<2>(unknown.error()).message(), "this vorle is not in the database");

  // A key that cannot be loaded: the locks taken for it are let go.
  ASSERT_TRUE(secrets_->delete_entry(SecretName::vorle_node_key(row.vorle_id)));
  auto no_key = prepare(row.vorle_id);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().index(), 3u);
  EXPECT_TRUE(share_lock_free(row.vorle_id));
}

}  // namespace
}  // namespace brennoak::core::transport::peer

/*
 * Runs create_vorle with the fixture's state store and an in-memory secret store, once to the end
 * and once for each store refusing its write. The success case compares the returned value with
 * what is read back from both stores. The failure cases check the kind of error and that no row is
 * listed; when the row is refused, the secret store must be empty as well.
 */
#include "core/vorle_life/vorle_life.h"

#include <gtest/gtest.h>

#include "core/store/sqlite/store_test_support.h"

namespace brennoak::core {
namespace {

using store::testing::StoreTest;

class CreateVorleTest : public StoreTest {};

TEST_F(CreateVorleTest, WritesThreeKeysThenTheRow) {
  MemorySecretStore secrets;
  auto made = create_vorle(*store_, secrets, data_dir().parent_path() / "Holidays", "Holidays",
                           store::OwningProgram::Cli, std::nullopt);
  ASSERT_TRUE(made) << made.error().message();
  const VorleId id = made->row.vorle_id;
  EXPECT_EQ(id.bytes, made->signing_key.public_key());

  const std::string hex = id.to_hex();
  // The exact list also shows that a successful make deletes nothing and writes no fourth secret.
  EXPECT_EQ(secrets.calls(),  // before the reads below
            (std::vector<std::string>{"set vorle/" + hex + "/signing-key",
                                      "set vorle/" + hex + "/vorle-key",
                                      "set vorle/" + hex + "/node-key"}));
  auto seed = secrets.get(SecretName::signing_key(id));
  // get answers an optional inside an expected: the first test is for a store error, the second
  // for an absent entry.
  ASSERT_TRUE(seed && *seed);
  const auto made_seed = made->signing_key.seed();
  EXPECT_EQ(**seed, SecretBytes(made_seed.begin(), made_seed.end()));
  auto vk = secrets.get(SecretName::vorle_key(id));
  ASSERT_TRUE(vk && *vk);
  EXPECT_EQ(**vk, SecretBytes(made->vorle_key.begin(), made->vorle_key.end()));
  auto nk = secrets.get(SecretName::vorle_node_key(id));
  ASSERT_TRUE(nk && *nk);
  EXPECT_EQ(**nk, SecretBytes(made->node_key.seed().begin(), made->node_key.seed().end()));

  auto row = store_->owned_vorle(id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, made->row);
  EXPECT_EQ((*row)->name, "Holidays");
  EXPECT_EQ((*row)->kind, store::OwningProgram::Cli);
  EXPECT_EQ((*row)->cipher, CipherId::XChaCha20Poly1305);
  EXPECT_EQ((*row)->last_signed_seq, 0u);
  EXPECT_FALSE((*row)->latest_record);
  EXPECT_FALSE((*row)->latest_partial);
  EXPECT_TRUE((*row)->sharing_wanted);
  ASSERT_TRUE((*row)->node_id);
  EXPECT_EQ((*row)->node_id->bytes, made->node_key.public_key().bytes);
  // A clock read in seconds would be about a thousand times smaller and fail here, so this pins
  // the unit to milliseconds.
  EXPECT_GT((*row)->created_at_ms, 1'600'000'000'000u);
  // The two secrets are drawn separately; equal bytes would mean one was reused for the other.
  EXPECT_FALSE(std::equal(made->vorle_key.begin(), made->vorle_key.end(),
                          made->node_key.seed().begin()));
}

TEST_F(CreateVorleTest, RowRefusedLeavesNoKeysBehind) {
  MemorySecretStore secrets;
  // A root path that is not UTF-8 is refused by the database.
  auto made = create_vorle(*store_, secrets, std::filesystem::path("/tmp/\xff"), "Bad",
                           store::OwningProgram::Cli, std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is<KeyError::Store>()) << made.error().debug();
  // The keys go in before the row, so here the failure comes when all three secrets have to be
  // taken back.
  EXPECT_TRUE(secrets.names().empty());
  auto list = store_->list_owned_vorles();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(CreateVorleTest, SecretStoreRefusalAnswersItsErrorAndAddsNoRow) {
  MemorySecretStore secrets;
  MemorySecretStore::Faults faults;
  faults.fail_set = SecretStoreError::user_denied("Secret Service");
  secrets.set_faults(faults);
  auto made = create_vorle(*store_, secrets, data_dir().parent_path() / "X", "X",
                           store::OwningProgram::App, std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is<KeyError::Secret>());
  // The secret store's own words reach the caller unchanged.
  EXPECT_EQ(made.error().message(), SecretStoreError::user_denied("Secret Service").message());
  auto list = store_->list_owned_vorles();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

}  // namespace
}  // namespace brennoak::core

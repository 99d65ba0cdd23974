/*
 * Checks the device row and its settings through the store's own calls, and uses raw SQL to plant
 * rows that create_device would not write or to see what was really stored. Expected failures name
 * both the error kind and its message, so a change of wording shows up here as well. Most cases
 * first create a device, since the settings live in its row.
 */
#include <gtest/gtest.h>

#include "core/store/sqlite/store_test_support.h"

namespace brennoak::core::store {
namespace {

using namespace store::testing;
using Kind = SecretBackend::Kind;

class DeviceTest : public StoreTest {};

TEST_F(DeviceTest, FreshDatabaseHasNoDeviceAndEveryReadSaysSo) {
  EXPECT_EQ(ok(store_->device()), std::nullopt);
  EXPECT_EQ(ok(store_->read_receiver_name()), std::nullopt);
  EXPECT_FALSE(ok(store_->old_keys_left()));
  EXPECT_FALSE(ok(store_->read_local_network_explained()));
  // The update matches no row and answers false, whereas writing a name in the same state is an
  // error.
  EXPECT_FALSE(ok(store_->write_local_network_explained()));
  EXPECT_TRUE(fails_with<StoreError::Inconsistent>(
      store_->write_receiver_name("Ann"), "inconsistent data: this device is not set up yet"));
}

TEST_F(DeviceTest, EveryBackendRoundTripsAndASecondDeviceIsRefused) {
  // The last row carries 2^63 - 1, the largest time that check_time lets through. Absent and
  // present node ids are mixed in, so both forms make the round trip.
  const DeviceRow rows[] = {
      {std::nullopt, {Kind::SecretService, {}}, 1},
      {node_of(4), {Kind::Keychain, {}}, 2},
      {node_of(5), {Kind::ProtectedKeychain, {}}, 3},
      {std::nullopt, {Kind::CredentialManager, {}}, 4},
      {node_of(6), SecretBackend::key_file("/home/u/keys.bin"), 0x7FFFFFFFFFFFFFFF},
  };
  // These match rows by index, so a backend added to one array needs its word at the same place in
  // the other.
  const char* words[] = {"secret-service", "keychain", "protected-keychain", "credential-manager",
                         "key-file"};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Each backend gets its own directory and database, because a database takes only one device.
    brennoak::testing::TempDir dir;
    auto opened = open_state_database(dir.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    auto store = *opened;
    ASSERT_TRUE(ok(store->create_device(rows[i])));
    EXPECT_EQ(ok(store->device()), rows[i]);
    // Reading the word over a separate connection checks the stored spelling itself; a round trip
    // alone would miss a word that is wrong in the same way on writing and reading.
    RawDb raw(dir.path() / "state.sqlite");
    EXPECT_EQ(raw.text("SELECT secret_backend FROM device"), words[i]);
    DeviceRow other{node_of(9), {Kind::SecretService, {}}, 5};
    EXPECT_TRUE(fails_with<StoreError::DeviceExists>(
        store->create_device(other), "this device is already set up; its keys are never replaced"));
    // The refused insert must leave the first row as it was.
    EXPECT_EQ(ok(store->device()), rows[i]);
  }
}

TEST_F(DeviceTest, CreateDeviceChecksPathBeforeTimeBeforeWriting) {
  // Both the path and the time are bad here, so getting the path error proves which check runs
  // first. The message shows the byte FF as EF BF BD, the UTF-8 form of the replacement character.
  DeviceRow bad_path{std::nullopt, SecretBackend::key_file("/k/\xFF"), 1ull << 63};
  auto r = store_->create_device(bad_path);
  EXPECT_TRUE(fails_with<StoreError::NonUtf8Path>(r, "path is not valid UTF-8: /k/\xEF\xBF\xBD"));
  // 1 << 63 is 9223372036854775808, one more than the largest value that can be stored.
  DeviceRow bad_time{std::nullopt, {Kind::SecretService, {}}, 1ull << 63};
  EXPECT_TRUE(fails_with<StoreError::TimeOutOfRange>(
      store_->create_device(bad_time), "time 9223372036854775808 ms is too large to store"));
  EXPECT_EQ(ok(store_->device()), std::nullopt);
}

TEST_F(DeviceTest, StoredRowsOutsideTheRulesAreCorrupt) {
  struct Case {
    const char* sql;
    std::string message;
  };
  // Each row breaks one rule: an unknown word, a path where none belongs, a key file without its
  // path, a node id of 2 bytes instead of 32, and a negative time.
  const Case cases[] = {
      {"INSERT INTO device (id, node_id, secret_backend, created_at_ms) VALUES (1, NULL, 'vault', "
       "1)",
       corrupt("secret_backend vault")},
      {"INSERT INTO device (id, node_id, secret_backend, key_file_path, created_at_ms) "
       "VALUES (1, NULL, 'keychain', '/p', 1)",
       corrupt("secret_backend keychain")},
      {"INSERT INTO device (id, node_id, secret_backend, created_at_ms) VALUES (1, NULL, "
       "'key-file', 1)",
       corrupt("secret_backend key-file")},
      {"INSERT INTO device (id, node_id, secret_backend, created_at_ms) "
       "VALUES (1, x'0102', 'secret-service', 1)",
       corrupt("node_id is not 32 bytes")},
      {"INSERT INTO device (id, node_id, secret_backend, created_at_ms) "
       "VALUES (1, NULL, 'secret-service', -5)",
       corrupt("negative created_at_ms")},
  };
  for (const auto& c : cases) {
    // The cases all insert id 1, so the previous row has to go first.
    raw().exec("DELETE FROM device");
    raw().exec(c.sql);
    EXPECT_TRUE(fails_with<StoreError::Corrupt>(store_->device(), c.message)) << c.sql;
  }
}

TEST_F(DeviceTest, ReceiverNameFollowsTheNameRule) {
  ASSERT_TRUE(ok(store_->create_device({std::nullopt, {Kind::SecretService, {}}, 1})));
  // 40 characters is the longest name allowed; the 41 in the list below is the first length
  // refused.
  ASSERT_TRUE(ok(store_->write_receiver_name(std::string(40, 'a'))));
  EXPECT_EQ(ok(store_->read_receiver_name()), std::string(40, 'a'));
  // E2 80 8B is a zero-width space, an invisible character. The literal is split after it because
  // a hex escape takes in every hex digit that follows, and the letter b is one.
  const std::string refused[] = {std::string(41, 'a'),
                                 "",
                                 "   ",
                                 "a\xE2\x80\x8B"
                                 "b",
                                 "tab\there",
                                 "\xFF"};
  for (const auto& name : refused) {
    EXPECT_TRUE(fails_with<StoreError::Inconsistent>(
        store_->write_receiver_name(name),
        "inconsistent data: a name for senders is 1-40 characters, none invisible"))
        << name;
  }
  // None of the refused writes may have touched the stored name.
  EXPECT_EQ(ok(store_->read_receiver_name()), std::string(40, 'a'));
  ASSERT_TRUE(ok(store_->write_receiver_name(std::nullopt)));
  EXPECT_EQ(ok(store_->read_receiver_name()), std::nullopt);
  // Asking SQL directly shows that clearing the name stores a real NULL and not an empty string.
  EXPECT_EQ(raw().text("SELECT receiver_name IS NULL FROM device"), "1");
}

TEST_F(DeviceTest, FlagsAndTheKeychainMove) {
  ASSERT_TRUE(ok(store_->create_device({std::nullopt, {Kind::SecretService, {}}, 1})));
  // The update's WHERE clause matches only the two keychain words, so for this device neither the
  // backend nor the flag may change, as the next two checks confirm.
  EXPECT_TRUE(fails_with<StoreError::Inconsistent>(
      store_->move_to_protected_keychain(true),
      "inconsistent data: the device's keys are not in the macOS keychain"));
  EXPECT_EQ(ok(store_->device())->secret_backend.kind, Kind::SecretService);
  EXPECT_FALSE(ok(store_->old_keys_left()));

  EXPECT_TRUE(ok(store_->write_local_network_explained()));
  // Repeating the write still answers true, since the row is matched even though its value stays
  // 1.
  EXPECT_TRUE(ok(store_->write_local_network_explained()));
  EXPECT_TRUE(ok(store_->read_local_network_explained()));

  // Raw SQL switches the backend because the device already exists and create_device would refuse
  // another.
  raw().exec("UPDATE device SET secret_backend = 'keychain'");
  ASSERT_TRUE(ok(store_->move_to_protected_keychain(true)));
  EXPECT_EQ(ok(store_->device())->secret_backend.kind, Kind::ProtectedKeychain);
  EXPECT_TRUE(ok(store_->old_keys_left()));
  // The device is already on the protected keychain here; the second call is accepted and only
  // turns the flag off.
  ASSERT_TRUE(ok(store_->move_to_protected_keychain(false)));
  EXPECT_FALSE(ok(store_->old_keys_left()));
  // Only exactly 1 counts as set.
  raw().exec("UPDATE device SET old_keys_left = 2, local_network_explained = 3");
  EXPECT_FALSE(ok(store_->old_keys_left()));
  EXPECT_FALSE(ok(store_->read_local_network_explained()));
}

}  // namespace
}  // namespace brennoak::core::store

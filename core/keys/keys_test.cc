/*
 * Runs the key functions against a real state database in a temporary folder and secret stores
 * held in memory. The in-memory store logs its calls and can be told to fail, so the tests check
 * which entries were read, and in what order, besides the results. Damaged, missing and swapped
 * keys are made by overwriting or deleting single entries of an otherwise complete vorle.
 * Environment variables changed for the folder tests are put back afterwards.
 */
#include "core/keys/keys.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/blake3/blake3.h"
#include "tests/support/temp_dir.h"

namespace brennoak::core {
namespace {

namespace fs = std::filesystem;
using store::StoreError;

// Sets or clears environment variables for one test.
class Env {
 public:
  void set(const char* name, const char* value) {
    // Saves a variable at its first change only; a second set of the same name must not replace
    // the saved value with the test's own.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    for (const auto& [name, value] : saved_) {
      // An empty optional means the variable was not set before, so it is removed again instead of
      // being left as an empty string.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Each row gives the three variables and the folder expected from them. A null pointer unsets the
// variable and "" sets it empty, and the rows show that both fall through to the next rule.
TEST(DataDir, FirstRuleThatApplies) {
  struct Case {
    const char *data, *xdg, *home;
    std::optional<std::string> expected;
  } cases[] = {
      {"/d", "/x", "/h", "/d"},
      {"data", "/x", "/h", "data"},  // relative, unchanged
      {"", "/x", "/h", "/x/brennoak"},
      {nullptr, "/x", "/h", "/x/brennoak"},
      {nullptr, "", "/h", "/h/.local/share/brennoak"},
      {nullptr, nullptr, "/h", "/h/.local/share/brennoak"},
      {nullptr, nullptr, "", std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // Built anew in each round, so one row's variables are restored before the next row sets its
    // own.
    Env env;
    env.set("BRENNOAK_DATA_DIR", c.data);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    auto r = data_dir();
    if (c.expected) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->string(), *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "cannot find your home folder ($HOME is not set)");
    }
  }
}

TEST(KeyError, MessagesAndCauses) {
  // Has the form that the name field holds, with 64 hex digits standing for a vorle id.
  const std::string name = "SecretName(vorle/" + std::string(64, 'a') + "/signing-key)";
  struct Case {
    KeyError error;
    std::string message;
  } cases[] = {
      {KeyError::KeyMissing{name, "Secret Service"},
       "the key " + name +
           " is missing from Secret Service. It was created earlier and is needed by tickets you "
           "already shared; Brennoak will not replace it. Restore it (e.g. unlock or restore your "
           "keyring) and try again."},
      {KeyError::KeyDamaged{name, "Secret Service"},
       "the key " + name + " in Secret Service is damaged"},
      {KeyError::NodeKeyExists{"Secret Service", "/d/state.sqlite"},
       "Secret Service already holds a Brennoak node key, but the database at /d/state.sqlite is "
       "new. Restore the database or remove the old key yourself; Brennoak will not overwrite "
       "it."},
      {KeyError::NodeKeyMismatch{"Photos"},
       "the network key of the vorle \xe2\x80\x9cPhotos\xe2\x80\x9d is not the one recorded for "
       "it; Brennoak will not use it (its links name another). Restore the right key."},
      {KeyError::NoDeviceNodeKey{"Photos"},
       "the vorle \xe2\x80\x9cPhotos\xe2\x80\x9d uses this device's network key, but the "
       "database records none; the database is inconsistent"},
      {LockError(LockError::SetupInUse{}),
       "another Brennoak program is setting up; try again in a moment"},
      {StoreError(StoreError::DeviceExists{}),
       "this device is already set up; its keys are never replaced"},
      {SecretStoreError::user_denied("Secret Service"),
       "you chose Deny, so Brennoak could not read its keys in Secret Service"},
      {KeyError::Io{"/d", std::make_error_code(std::errc::permission_denied)},
       "I/O error on /d: Permission denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
  // These three look past the outer message: Store and Lock pass on the cause of their inner
  // error, while KeyDamaged has none to give.
  EXPECT_EQ(KeyError(StoreError(StoreError::Sqlite{{14, "unable to open database file"}})).cause(),
            "unable to open database file");
  EXPECT_EQ(KeyError(LockError(LockError::Io{"/l", std::make_error_code(std::errc::io_error)}))
                .cause(),
            "Input/output error");
  EXPECT_EQ(KeyError(KeyError::KeyDamaged{name, "S"}).cause(), std::nullopt);
}

// Gives each test a fresh database and an empty secret store. The helpers fill the store through
// put() and read its call log through gets().
class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_state_database(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
  }
  // Keeps the calls that start with "get " and strips those four characters, leaving the entry
  // names in the order they were read.
  std::vector<std::string> gets() const {
    std::vector<std::string> out;
    for (const auto& c : secrets_->calls()) {
      if (c.starts_with("get ")) out.push_back(c.substr(4));
    }
    return out;
  }
  // A failed assertion in here leaves only this helper, not the test that called it.
  void put(const SecretName& name, std::span<const std::uint8_t> bytes) {
    ASSERT_TRUE(secrets_->set(name, bytes));
  }
  // A vorle whose keys are all in the secret store; with its own node key when asked.
  store::OwnedVorle vorle(bool own_node_key) {
    auto signing = new_signing_key();
    store::OwnedVorle row;
    // The id is the public half of the signing key just made. read_vorle_secret compares the two,
    // so an arbitrary id would be refused as damaged.
    row.vorle_id = VorleId{signing.public_key()};
    row.name = "Photos";
    row.root_path = dir_.path() / "Photos";
    put(SecretName::signing_key(row.vorle_id), signing.seed());
    std::array<std::uint8_t, 32> key;
    key.fill(0x42);
    put(SecretName::vorle_key(row.vorle_id), key);
    // Without this the row has no node id, which sends vorle_node_key to the device's row and key.
    if (own_node_key) {
      auto node = peer::SecretKey::generate();
      row.node_id = NodeId{node.public_key().bytes};
      put(SecretName::vorle_node_key(row.vorle_id), node.seed());
    }
    return row;
  }
  // Declared before the store and so destroyed after it: the folder stays until the fixture has
  // let go of the database.
  testing::TempDir dir_;
  std::shared_ptr<store::StateStore> store_;
  std::unique_ptr<MemorySecretStore> secrets_ = std::make_unique<MemorySecretStore>();
};

TEST_F(KeysTest, ANewDatabaseGetsADeviceRowOnceWithoutANodeKey) {
  ASSERT_TRUE(open_device(*store_, dir_.path(), *secrets_, SecretBackend::secret_service()));
  auto device = store_->device();
  ASSERT_TRUE(device && *device);
  EXPECT_FALSE((*device)->node_id);
  EXPECT_EQ((*device)->secret_backend.kind, SecretBackend::Kind::SecretService);
  EXPECT_GT((*device)->created_at_ms, 0u);
  auto first = **device;
  // The second call finds the row and only compares backends. Had it written a new row, the
  // creation time could differ from the one kept above.
  ASSERT_TRUE(open_device(*store_, dir_.path(), *secrets_, SecretBackend::secret_service()));
  EXPECT_EQ(**store_->device(), first);
  EXPECT_TRUE(secrets_->names().empty());  // no key is made
}

TEST_F(KeysTest, AnEarlierDatabasesNodeKeyIsNeverOverwritten) {
  const std::uint8_t old_key[32] = {9};
  // The first byte is 9 and the others are zero. open_device asks only whether an entry exists, so
  // the key need not match a real endpoint.
  put(SecretName::node_key(), old_key);
  auto r = open_device(*store_, dir_.path(), *secrets_, SecretBackend::secret_service());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Secret Service already holds a Brennoak node key, but the database at " +
                (dir_.path() / "state.sqlite").string() +
                " is new. Restore the database or remove the old key yourself; Brennoak will not "
                "overwrite it.");
  // The refusal comes before create_device, so the database stays new and a later call meets the
  // same check again.
  EXPECT_FALSE(*store_->device());
  EXPECT_EQ(**secrets_->get(SecretName::node_key()), SecretBytes(old_key, old_key + 32));
}

TEST_F(KeysTest, TheRecordedBackendMustBeTheGivenOne) {
  store::DeviceRow row;
  row.secret_backend = SecretBackend::key_file("/a");
  row.created_at_ms = 1;
  ASSERT_TRUE(store_->create_device(row));
  // The trailing slash makes no difference: "/a/" counts as the recorded "/a", while "/b" below is
  // refused.
  EXPECT_TRUE(open_device(*store_, dir_.path(), *secrets_, SecretBackend::key_file("/a/")));
  auto r = open_device(*store_, dir_.path(), *secrets_, SecretBackend::key_file("/b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "this device keeps its keys in the key file /a, but this program uses the key file "
            "/b; keys made here would be where the database does not look for them. Use the "
            "program that uses the key file /a.");
  // Here the kind of store differs, not just its path.
  auto other = open_device(*store_, dir_.path(), *secrets_, SecretBackend::secret_service());
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is<KeyError::OtherSecretStore>());
}

// A store that cannot be read must not be taken for an empty one, or the set-up would go on
// without knowing of an older key.
TEST_F(KeysTest, ASecretStoreFailureStopsTheSetUp) {
  MemorySecretStore::Faults faults;
  faults.fail_get = SecretStoreError::access_denied("Secret Service", "the keyring is locked");
  secrets_->set_faults(faults);
  auto r = open_device(*store_, dir_.path(), *secrets_, SecretBackend::secret_service());
  ASSERT_FALSE(r);
  // The secret store's words come through KeyError unchanged, without a prefix.
  EXPECT_EQ(r.error().message(),
            "access to Secret Service was denied or it is locked: the keyring is locked");
  EXPECT_FALSE(*store_->device());
}

// Loads a vorle that has an endpoint key of its own and compares each part with what the helper
// stored.
TEST_F(KeysTest, AVorlesOwnKeysLoad) {
  auto row = vorle(true);
  auto keys = vorle_node_key(*store_, *secrets_, row);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->row, row);
  EXPECT_EQ(VorleId{keys->signing_key.public_key()}, row.vorle_id);
  EXPECT_EQ(keys->node_key.public_key().bytes, row.node_id->bytes);
  EXPECT_EQ(keys->vorle_key[0], 0x42);
  // Pins the reading order, signing key first, and shows that the device's own node key is not
  // asked for.
  EXPECT_EQ(gets(), (std::vector<std::string>{SecretName::signing_key(row.vorle_id).text(),
                                              SecretName::vorle_key(row.vorle_id).text(),
                                              SecretName::vorle_node_key(row.vorle_id).text()}));
}

TEST_F(KeysTest, AnOlderVorleUsesTheDevicesNodeKey) {
  auto row = vorle(false);
  auto device_key = peer::SecretKey::generate();
  store::DeviceRow device;
  // The database names the public half and the secret store holds the seed; the two must belong
  // together, or the load ends in NodeKeyMismatch. The backend is left at its default because
  // vorle_node_key does not look at it.
  device.node_id = NodeId{device_key.public_key().bytes};
  device.created_at_ms = 1;
  ASSERT_TRUE(store_->create_device(device));
  put(SecretName::node_key(), device_key.seed());
  auto keys = vorle_node_key(*store_, *secrets_, row);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->node_key.public_key().bytes, device.node_id->bytes);
}

TEST_F(KeysTest, AnOlderVorleOnADeviceWithoutANodeIdIsInconsistent) {
  auto row = vorle(false);
  ASSERT_TRUE(open_device(*store_, dir_.path(), *secrets_, SecretBackend::secret_service()));
  // open_device has just asked for the device's node key itself, so the test compares counts from
  // before and after instead of expecting none.
  auto before = gets();
  auto r = vorle_node_key(*store_, *secrets_, row);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<KeyError::NoDeviceNodeKey>());
  auto read = gets();
  EXPECT_EQ(std::count(read.begin(), read.end(), "node-key"),
            std::count(before.begin(), before.end(), "node-key"));  // never read
}

// Each round builds a complete vorle, spoils one entry and expects the error that belongs to it.
// The vorle is new every time, so no round depends on what an earlier one left.
TEST_F(KeysTest, DamagedMissingAndMismatchedKeys) {
  enum class Spoil { NodeKey31, NodeKey33, OtherNodeKey, NoSigningKey, OtherSigningKey };
  for (auto spoil : {Spoil::NodeKey31, Spoil::NodeKey33, Spoil::OtherNodeKey, Spoil::NoSigningKey,
                     Spoil::OtherSigningKey}) {
    secrets_ = std::make_unique<MemorySecretStore>();
    auto row = vorle(true);
    auto node_name = SecretName::vorle_node_key(row.vorle_id);
    auto signing_name = SecretName::signing_key(row.vorle_id);
    std::string expected;
    switch (spoil) {
      case Spoil::NodeKey31:
      case Spoil::NodeKey33: {
        // One byte short and one byte long: together they show that the length has to be exactly
        // 32, not just at least or at most that.
        SecretBytes bytes(spoil == Spoil::NodeKey31 ? 31 : 33, 1);
        put(node_name, bytes);
        expected = "the key " + node_name.debug() + " in Secret Service is damaged";
        break;
      }
      case Spoil::OtherNodeKey:
        // A well-formed key of another endpoint passes the length check and fails only against the
        // node id in the row, hence a mismatch and not damage.
        put(node_name, peer::SecretKey::generate().seed());
        expected = KeyError(KeyError::NodeKeyMismatch{"Photos"}).message();
        break;
      case Spoil::NoSigningKey:
        ASSERT_TRUE(secrets_->delete_entry(signing_name));
        expected = KeyError(KeyError::KeyMissing{signing_name.debug(), "Secret Service"}).message();
        break;
      case Spoil::OtherSigningKey:
        // Another vorle's key stored under this vorle's name: never used to sign for this id.
        put(signing_name, new_signing_key().seed());
        expected = "the key " + signing_name.debug() + " in Secret Service is damaged";
        break;
    }
    // Taken after the entry is spoiled, so the store calls made by the set-up do not count.
    auto before = secrets_->calls().size();
    auto r = vorle_node_key(*store_, *secrets_, row);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), expected);
    if (spoil == Spoil::NoSigningKey || spoil == Spoil::OtherSigningKey) {
      // The one extra call is the read of the signing key itself.
      EXPECT_EQ(secrets_->calls().size(), before + 1);  // reported before the vorle key is read
    }
  }
}

// Old copies of keys moved to another store go only once the new store holds each of them
// with the same value; then none are recorded as left.
TEST_F(KeysTest, OldCopiesOfMovedKeysGoOnlyOnceTheNewStoreHoldsThem) {
  ASSERT_TRUE(open_device(*store_, dir_.path(), *secrets_, {SecretBackend::Kind::Keychain, {}}));
  // Records that old copies are left; without it old_keys_left_check would return at once and
  // compare nothing.
  ASSERT_TRUE(store_->move_to_protected_keychain(true));
  MemorySecretStore old_store("the macOS keychain"), new_store("the macOS data protection keychain");
  // Four bytes are enough, as the check compares values and never loads them as keys;
  // read_vorle_secret would refuse this length.
  const std::array<std::uint8_t, 4> key{1, 2, 3, 4}, other{4, 3, 2, 1};
  ASSERT_TRUE(old_store.set(SecretName::node_key(), key));

  ASSERT_TRUE(new_store.set(SecretName::node_key(), other));
  auto differs = old_keys_left_check(*store_, old_store, new_store);
  ASSERT_FALSE(differs);
  // A differing value is reported in the same way as a missing one, since in both cases the new
  // store lacks the key that the old one holds.
  EXPECT_TRUE(differs.error().is<KeyError::KeyMissing>()) << differs.error().message();
  EXPECT_EQ(old_store.names().size(), 1u) << "the only good copy stays";
  // The record stays set after the refusal, which is what lets the second call below do its work.
  EXPECT_TRUE(*store_->old_keys_left());

  // Overwrites the differing value, so the same call now finds equal copies, deletes the old one
  // and clears the record.
  ASSERT_TRUE(new_store.set(SecretName::node_key(), key));
  auto done = old_keys_left_check(*store_, old_store, new_store);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(old_store.names().empty());
  EXPECT_EQ(new_store.names().size(), 1u);
  EXPECT_FALSE(*store_->old_keys_left());

  // None recorded as left: the old store is not looked at.
  ASSERT_TRUE(old_store.set(SecretName::node_key(), key));
  // Succeeds although the old store holds a key again, because the cleared record ends the check
  // before either store is read.
  ASSERT_TRUE(old_keys_left_check(*store_, old_store, new_store));
  EXPECT_EQ(old_store.names().size(), 1u);
}

TEST(MovedKeysStore, ActsOnTheNewStoreAndADeleteClearsTheOldCopyToo) {
  auto old_store = std::make_shared<MemorySecretStore>("old");
  auto new_store = std::make_shared<MemorySecretStore>("new");
  MovedKeysStore moved(new_store, old_store);
  const auto name = SecretName::node_key();
  const std::array<std::uint8_t, 2> key{7, 8};
  EXPECT_EQ(moved.label(), "new");
  ASSERT_TRUE(moved.set(name, key));
  // set writes to the new store alone, so the old copy that the delete is to clear has to be put
  // there by hand.
  EXPECT_TRUE(old_store->names().empty());
  ASSERT_TRUE(old_store->set(name, key));
  EXPECT_EQ(**moved.get(name), (SecretBytes{7, 8}));
  ASSERT_TRUE(moved.delete_entry(name));
  EXPECT_TRUE(new_store->names().empty());
  EXPECT_TRUE(old_store->names().empty());

  // The old copy that cannot be deleted stays; the delete still succeeded where keys are read.
  const auto failure = SecretStoreError::backend("old", "refused");
  MemorySecretStore::Faults faults;
  faults.fail_delete = failure;
  ASSERT_TRUE(moved.set(name, key));
  ASSERT_TRUE(old_store->set(name, key));
  old_store->set_faults(faults);
  // Passes although the old store refuses, because the entry is gone from the store that get
  // reads.
  EXPECT_TRUE(moved.delete_entry(name));
  EXPECT_TRUE(new_store->names().empty());
  EXPECT_EQ(old_store->names().size(), 1u);

  // A failure in the new store is the answer, and the old copy is not touched.
  old_store->set_faults({});
  ASSERT_TRUE(moved.set(name, key));
  new_store->set_faults(faults);
  // The same fault now sits in the new store, which is asked first, so its failure ends the call
  // before the old store's turn.
  EXPECT_FALSE(moved.delete_entry(name));
  EXPECT_EQ(old_store->names().size(), 1u);
}

// A cipher's keys cannot be compared directly here, so the test compares what they produce,
// against a cipher built from the two contexts written out once more.
TEST(BlobKeys, DerivedFromTheVorleKeyUnderTheirOwnContexts) {
  std::array<std::uint8_t, 32> key;
  key.fill(7);
  blobs::Hash plain{};
  auto cipher = derive_blob_keys(CipherId::XChaCha20Poly1305, key);
  EXPECT_EQ(cipher->cipher_id(), CipherId::XChaCha20Poly1305);
  auto expected = make_xchacha_cipher(
      blake3::derive_key("brennoak 2024-05-01 vorle blob cipher key, v1.0", key),
      blake3::derive_key("brennoak 2024-05-01 blob nonce prefix, v1", key));
  // Equal prefixes speak for the nonce key; that the second cipher opens the chunk below speaks
  // for the cipher key.
  EXPECT_EQ(cipher->nonce_prefix(plain), expected->nonce_prefix(plain));
  auto header = cipher->header_for(plain);
  const std::uint8_t text[] = {1, 2, 3};
  auto sealed = cipher->seal_chunk(header, 0, true, text);
  ASSERT_TRUE(sealed);
  auto opened = expected->open_chunk(header, 0, true, *sealed);  // the same keys elsewhere
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, std::vector<std::uint8_t>(text, text + 3));

  std::array<std::uint8_t, 32> other = key;
  // Flips one bit, turning the first byte from 7 into 6; even so small a change must give another
  // nonce prefix.
  other[0] ^= 1;
  EXPECT_NE(derive_blob_keys(CipherId::XChaCha20Poly1305, other)->nonce_prefix(plain),
            cipher->nonce_prefix(plain));
  // Without encryption the vorle key has no influence, so both keys lead to the same cipher id.
  EXPECT_EQ(derive_blob_keys(CipherId::None, key)->cipher_id(), CipherId::None);
  EXPECT_EQ(derive_blob_keys(CipherId::None, other)->cipher_id(), CipherId::None);
}

}  // namespace
}  // namespace brennoak::core

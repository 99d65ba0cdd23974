/*
 * Tests names, backends, error texts, the health check and the async wrappers without a session
 * keyring. Most tests walk a table of cases; the health check is driven through MemorySecretStore,
 * whose faults make it fail at a chosen step and whose call log shows the order of its steps. The
 * async tests use small subclasses of that store to see which thread a call ran on and what
 * becomes of an exception.
 */
#include "core/secret/secret.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/secret/secret_async.h"

namespace brennoak::core {
namespace {

// Fills the whole id with one byte, so the expected hex can be written as a simple repeat: 0xaa
// gives 64 times the letter a.
VorleId id_of(std::uint8_t byte) {
  VorleId id;
  id.bytes.fill(byte);
  return id;
}

TEST(SecretName, TextsOfEveryKind) {
  const std::string hex(64, 'a');
  std::string ab;
  // An id has 32 bytes and each gives two digits, hence 32 rounds for the id made of 0xab.
  for (int i = 0; i < 32; ++i) ab += "ab";
  struct Case {
    SecretName name;
    std::string text;
  } cases[] = {
      {SecretName::node_key(), "node-key"},
      {SecretName::vorle_node_key(id_of(0xab)), "vorle/" + ab + "/node-key"},
      {SecretName::signing_key(id_of(0xab)), "vorle/" + ab + "/signing-key"},
      {SecretName::vorle_key(id_of(0xaa)), "vorle/" + hex + "/vorle-key"},
      {SecretName::vorle_ticket(id_of(0xaa)), "vorle/" + hex + "/ticket"},
      {SecretName::reader_key(id_of(0xaa)), "vorle/" + hex + "/reader-key"},
      {SecretName::health_check({}), "health-check/0000000000000000"},
      {SecretName::health_check({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}),
       "health-check/0123456789abcdef"},
  };
  // Each case is checked both ways, so text() and parse() cannot drift apart.
  for (const auto& c : cases) {
    EXPECT_EQ(c.name.text(), c.text);
    EXPECT_EQ(SecretName::parse(c.text), c.name) << c.text;
  }
  EXPECT_EQ(SecretName::node_key().debug(), "SecretName(node-key)");
  std::string upper(64, 'A');
  // These are an empty text, a known name with something after it, a missing id, too few digits,
  // and a kind without its prefix.
  for (const char* bad : {"", "node-key/", "vorle//signing-key", "health-check/00", "vorle-key"}) {
    EXPECT_FALSE(SecretName::parse(bad)) << bad;
  }
  // Upper-case digits name the same bytes, but text() writes lower case, so this spelling must not
  // be accepted as a second name for one entry.
  EXPECT_FALSE(SecretName::parse("vorle/" + upper + "/signing-key"));
  EXPECT_FALSE(SecretName::parse("vorle/" + hex + "/other"));
}

TEST(SecretBackend, StoredTextsLabelsAndEquality) {
  using K = SecretBackend::Kind;
  struct Case {
    SecretBackend backend;
    std::string stored, label;
  } cases[] = {
      {{K::SecretService, {}}, "secret-service", "the Secret Service"},
      {{K::Keychain, {}}, "keychain", "the macOS keychain"},
      {{K::ProtectedKeychain, {}}, "protected-keychain", "the macOS data protection keychain"},
      {{K::CredentialManager, {}}, "credential-manager", "the Windows Credential Manager"},
      {SecretBackend::key_file("/k"), "key-file", "the key file /k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.backend.stored_text(), c.stored);
    EXPECT_EQ(secret_backend_label(c.backend), c.label);
    // Just the key file has a path to store next to its text; for the other kinds the path stays
    // nullopt.
    std::optional<std::string> path;
    if (c.backend.kind == K::KeyFile) path = c.backend.key_file_path.string();
    auto back = SecretBackend::from_stored(c.stored, path);
    ASSERT_TRUE(back) << c.stored;
    EXPECT_EQ(*back, c.backend);
  }
  // The path has to fit the kind: a key file without one is refused, and so is another backend
  // with one. An unknown text is refused too.
  EXPECT_FALSE(SecretBackend::from_stored("key-file", std::nullopt));
  EXPECT_FALSE(SecretBackend::from_stored("secret-service", std::string("/k")));
  EXPECT_FALSE(SecretBackend::from_stored("wallet", std::nullopt));

  // Paths are compared by meaning and not by spelling: a trailing slash, a double slash or a "."
  // step makes no difference, while an absolute and a relative path stay different.
  EXPECT_EQ(SecretBackend::key_file("/a"), SecretBackend::key_file("/a/"));
  EXPECT_EQ(SecretBackend::key_file("/a//b"), SecretBackend::key_file("/a/./b"));
  EXPECT_FALSE(SecretBackend::key_file("/a") == SecretBackend::key_file("/b"));
  EXPECT_FALSE(SecretBackend::key_file("/a") == SecretBackend::key_file("a"));
  EXPECT_FALSE(SecretBackend::secret_service() == (SecretBackend{K::Keychain, {}}));
}

TEST(SecretStoreError, Messages) {
  using E = SecretStoreError;
  // These kinds have no factory function of their own, so their extra fields are filled by hand.
  E insecure = E::make(E::Kind::InsecurePermissions);
  insecure.path = "/k";
  // Written in octal like a chmod mode; the message must show 644 and not the decimal 420.
  insecure.mode = 0644;
  E not_key = E::make(E::Kind::NotAKeyFile);
  not_key.path = "/k";
  E newer = E::make(E::Kind::UnsupportedKeyFileVersion);
  newer.path = "/k";
  newer.version = 3;
  E params = E::make(E::Kind::InvalidKeyFileParams);
  params.reason = "memory";
  struct Case {
    E error;
    std::string message;
  } cases[] = {
      {E::unavailable("S", "why"), "no secure storage available (S): why"},
      {E::access_denied("S", "why"), "access to S was denied or it is locked: why"},
      {E::user_denied("S"), "you chose Deny, so Brennoak could not read its keys in S"},
      {E::not_durable("S"), "S does not keep secrets across restarts, so keys would be lost"},
      {E::unreliable("S", "why"), "S did not give back what was written to it: why"},
      {E::make(E::Kind::WrongPassphraseOrDamaged), "wrong passphrase, or the key file is damaged"},
      {E::make(E::Kind::EmptyPassphrase), "the passphrase must not be empty"},
      {insecure, "/k can be read by other users (mode 644); run: chmod 600 /k"},
      {not_key, "/k is not a Brennoak key file"},
      {newer, "/k was written by a newer version of Brennoak (format 3); update Brennoak"},
      {params, "key file parameters are out of range: memory"},
      {E::backend("S", "why"), "S failed: why"},
      {E::io("/p", std::make_error_code(std::errc::permission_denied)),
       "I/O error on /p: Permission denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    // An operating-system error is there for Io and for no other kind.
    EXPECT_EQ(c.error.cause().has_value(), c.error.kind == E::Kind::Io);
  }
  EXPECT_EQ(E::not_durable("S").debug(), "NotDurable { store: \"S\" }");
}

// Both a key file and a keychain of another platform end as Unavailable, and the backend's label
// stands in the brackets where the store's name goes.
TEST(OpenSecretStore, OtherBackendsAreRefusedByLabel) {
  auto r = open_secret_store(SecretBackend::key_file("/k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no secure storage available (the key file /k): this system does not have it, or it "
            "needs a passphrase");
  auto mac = open_secret_store(SecretBackend{SecretBackend::Kind::Keychain, {}});
  ASSERT_FALSE(mac);
  EXPECT_EQ(mac.error().message(),
            "no secure storage available (the macOS keychain): this system does not have it, or "
            "it needs a passphrase");
}

TEST(MemorySecretStore, MissingEntriesAreNoError) {
  MemorySecretStore store;
  auto name = SecretName::signing_key(id_of(1));
  auto got = store.get(name);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(store.delete_entry(name));
  const std::uint8_t first[] = {1, 2, 3};
  const std::uint8_t second[] = {4};
  ASSERT_TRUE(store.set(name, first));
  // The second value is shorter than the first, so bytes left over from the old one would show in
  // the comparison.
  ASSERT_TRUE(store.set(name, second));
  // Braces make this one byte of value 4; round brackets would make four zero bytes.
  EXPECT_EQ(**store.get(name), SecretBytes{4});
}

// Each way a store can fail the health check, and whether the test entry stays behind.
TEST(HealthCheck, EveryOutcome) {
  using F = MemorySecretStore::Faults;
  auto denied = SecretStoreError::access_denied("Secret Service", "locked");
  // Builds a set of faults that differs from the default in one change, so each row below tests
  // one fault alone.
  auto with = [](auto change) {
    F f;
    change(f);
    return f;
  };
  struct Case {
    const char* what;
    F faults;
    std::string message;  // empty: success
    bool entry_left;
  } cases[] = {
      {"sound store", F{}, "", false},
      {"not durable", with([](F& f) { f.not_durable = true; }),
       "Secret Service does not keep secrets across restarts, so keys would be lost", false},
      {"loses writes", with([](F& f) { f.drop_writes = true; }),
       "Secret Service did not give back what was written to it: a test entry was written but "
       "could not be found",
       false},
      {"other bytes", with([](F& f) { f.flip_reads = true; }),
       "Secret Service did not give back what was written to it: a test entry came back with "
       "different content",
       false},
      {"keeps deleted", with([](F& f) { f.keep_deleted = true; }),
       "Secret Service did not give back what was written to it: a deleted test entry is still "
       "there",
       true},
      {"set fails", with([&](F& f) { f.fail_set = denied; }), denied.message(), false},
      {"get fails", with([&](F& f) { f.fail_get = denied; }), denied.message(), false},
      {"delete fails", with([&](F& f) { f.fail_delete = denied; }), denied.message(), true},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since all rows share the same checks.
    SCOPED_TRACE(c.what);
    // A new store for each row keeps entries and logged calls of one case out of the next.
    MemorySecretStore store;
    store.set_faults(c.faults);
    auto r = keyring_health_check(store);
    if (c.message.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
    // The entry stays in just two rows: where the delete reports success but keeps it, and where
    // the delete itself fails.
    EXPECT_EQ(!store.names().empty(), c.entry_left);
    auto calls = store.calls();
    if (c.faults.not_durable) {
      EXPECT_TRUE(calls.empty());  // nothing is written to a store that would lose it
    } else if (!c.faults.fail_set) {
      // The test entry is deleted before what was read is judged.
      ASSERT_GE(calls.size(), 3u);
      // The log begins with set, get, delete, so index 2 is the deletion. "delete health-check/"
      // is 20 characters long.
      EXPECT_EQ(calls[2].substr(0, 20), "delete health-check/");
      // The name ends in 16 hex digits for its eight random bytes, so the whole line is 17 + 16 =
      // 33 characters.
      EXPECT_EQ(calls[0].size(), std::string("set health-check/").size() + 16);
    }
  }
}

TEST(HealthCheck, UsesAFreshNameEachTime) {
  MemorySecretStore store;
  ASSERT_TRUE(keyring_health_check(store));
  ASSERT_TRUE(keyring_health_check(store));
  auto calls = store.calls();
  // A check that succeeds makes four calls: set, get, delete and the get that confirms the
  // deletion. Two runs give eight, so index 4 is the set of the second run, and it must carry
  // another name than index 0.
  ASSERT_GE(calls.size(), 8u);
  EXPECT_NE(calls[0], calls[4]);
}

// A store that notes the thread each call runs on.
class ThreadNotingStore : public MemorySecretStore {
 public:
  // Notes the thread and then leaves the work to the base class, so the answers are those of the
  // plain in-memory store.
  std::expected<std::optional<SecretBytes>, SecretStoreError> get(const SecretName& name) override {
    thread = std::this_thread::get_id();
    return MemorySecretStore::get(name);
  }
  // Holds the id of no thread until the first get. It has no lock of its own; the test reads it
  // after block_on has returned.
  std::thread::id thread;
};

TEST(SecretAsync, CallsRunOnTheBlockingPool) {
  // One blocking thread is enough, as the calls are awaited one after the other.
  auto rt = runtime::Runtime::build({.workers = 1, .thread_name = "test", .blocking_threads = 1});
  ASSERT_TRUE(rt);
  auto store = std::make_shared<ThreadNotingStore>();
  auto name = SecretName::vorle_key(id_of(4));
  struct Answers {
    bool set = false, check = false, deleted = false;
    std::optional<SecretBytes> got;
  };
  // The coroutine takes what it needs as parameters, which are kept in its own frame. Captures
  // would live in the lambda object instead and have to outlast each suspension.
  auto run = [](runtime::Runtime& rt, std::shared_ptr<SecretStore> store,
                SecretName name, SecretBytes value) -> runtime::Task<Answers> {
    Answers a;
    a.set = (co_await secret_set_async(rt, store, name, std::move(value))).has_value();
    a.check = (co_await keyring_health_check_async(rt, store)).has_value();
    auto r = co_await secret_get_async(rt, store, name);
    // A failed read leaves `got` empty, so it shows up in the comparison with the written bytes
    // below.
    if (r) a.got = *r;
    a.deleted = (co_await secret_delete_async(rt, store, name)).has_value();
    co_return a;
  };
  // (A braced list inside a coroutine trips GCC 12, so the value is made out here.)
  Answers answers = (*rt)->block_on(run(**rt, store, name, SecretBytes{1, 2}));
  EXPECT_TRUE(answers.set);
  EXPECT_TRUE(answers.check);
  EXPECT_TRUE(answers.deleted);
  auto got = answers.got;
  EXPECT_EQ(got, SecretBytes({1, 2}));
  // The call must not have run on the thread that waits in block_on. The check after it rules out
  // the default id, which would mean that get was not called.
  EXPECT_NE(store->thread, std::this_thread::get_id());
  EXPECT_NE(store->thread, std::thread::id());
  // The entry was deleted at the end, and the health check in between removed its own.
  EXPECT_TRUE(store->names().empty());
}

// A store call that throws on the pool comes back as the store's error, not as an exception.
class ThrowingStore final : public MemorySecretStore {
 public:
  // The parameter has no name because the call throws before it would look at it.
  std::expected<std::optional<SecretBytes>, SecretStoreError> get(const SecretName&) override {
    throw std::runtime_error("the bus went away");
  }
};

TEST(SecretAsync, AFailedPoolCallIsTheStoresError) {
  auto rt = runtime::Runtime::build({.workers = 1, .thread_name = "test", .blocking_threads = 1});
  ASSERT_TRUE(rt);
  auto store = std::make_shared<ThrowingStore>();
  auto r = (*rt)->block_on(secret_get_async(**rt, store, SecretName::vorle_key(id_of(5))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SecretStoreError::Kind::Backend);
  // The text has three parts: the store's label with the "failed" of a Backend error, the blocking
  // helper's own words, and the text of the exception.
  EXPECT_EQ(r.error().message(), store->label() + " failed: blocking task failed: the bus went away");
}

}  // namespace
}  // namespace brennoak::core

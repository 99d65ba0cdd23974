/*
 * Checks which text the window shows for errors of several shapes, and what is logged on the way.
 * The cases put store and secret failures at the top of a chain, below another error, or inside a
 * key, share or receive error, and compare the result with the fixed sentences or the chain text.
 * The logging test reads the log through a stream held in memory.
 */
#include "app/words/words.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "platform/log/log.h"

namespace brennoak::app::words {
namespace {

struct Captured {
  std::ostringstream out;
  // Any earlier logger is dropped first, then a sink writing to out is installed at the level
  // say_in_words uses.
  Captured() {
    log::reset_for_tests();
    log::init_with(*log::Filter::parse("warn"), false,
                   std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  }
  // The sink refers to out, so the logger must go first; a destructor's body runs before the
  // members are destroyed.
  ~Captured() { log::reset_for_tests(); }
};

core::store::StoreError store_error() {
  return core::store::StoreError(core::store::StoreError::Sqlite{{5, "database is locked"}});
}
core::SecretStoreError secret_error() {
  core::SecretStoreError e;
  e.kind = core::SecretStoreError::Kind::Unavailable;
  e.store = "the Secret Service";
  return e;
}

TEST(Words, FixedSentencesAlongTheCauseChain) {
  struct Case {
    const char* what;
    AppError error;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"store error itself", AppError::from(store_error()), kDatabaseWords});
  cases.push_back({"secret error as a cause",
                   AppError("cannot share").caused_by(AppError::from(secret_error())),
                   kKeyStoreWords});
  cases.push_back({"key error, store variant",
                   AppError::from(core::KeyError(core::KeyError::Store{store_error()})),
                   kDatabaseWords});
  cases.push_back({"share error, store variant",
                   AppError("outer").caused_by(AppError::from(core::ShareError(store_error()))),
                   kDatabaseWords});
  cases.push_back({"receive error, secret variant",
                   AppError::from(core::ReceiveError(secret_error())), kKeyStoreWords});
  // Each caused_by adds at the end of the chain, as "A: B: C" below shows, so the secret error
  // comes before the store error here.
  cases.push_back({"the first words along the chain win",
                   AppError("a").caused_by(AppError::from(secret_error()))
                       .caused_by(AppError::from(store_error())),
                   kKeyStoreWords});
  cases.push_back({"no words: the chain text",
                   AppError("A").caused_by(AppError("B")).caused_by(AppError("C")), "A: B: C"});
  // The expected text is built from an equal error, so this case holds whatever the wording of
  // NotOwned is.
  cases.push_back({"another variant of a known type has none",
                   AppError::from(core::ShareError(core::share_error::NotOwned{})),
                   AppError::from(core::ShareError(core::share_error::NotOwned{})).chain_text()});
  for (auto& c : cases) EXPECT_EQ(window_text_for_error(c.error), c.expected) << c.what;
}

TEST(Words, SayingInWordsLogsTheWholeChain) {
  Captured log;
  auto error = AppError("cannot open the vorle").caused_by(AppError::from(secret_error()));
  ASSERT_EQ(say_in_words(error), std::string(kKeyStoreWords));
  auto text = log.out.str();
  EXPECT_NE(text.find("said in the window in words"), std::string::npos) << text;
  EXPECT_NE(text.find(error.chain_text()), std::string::npos) << text;
  // Emptied so that the last check sees only what the next call writes.
  log.out.str("");
  EXPECT_EQ(say_in_words(AppError("plain")), std::nullopt);
  EXPECT_EQ(log.out.str(), "") << "nothing is logged without words";
}

}  // namespace
}  // namespace brennoak::app::words

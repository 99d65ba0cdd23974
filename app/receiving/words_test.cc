/*
 * Compares the word functions with tables of inputs and exact sentences, and drives the progress
 * sink event by event. In the sink tests, SinkTest supplies clocks that move only when a test
 * changes them and a timer that merely stores its callbacks, so each test decides when a trailing
 * update fires. Events go through send into status_words, and the results are read back from the
 * Receivers tables, the recorded window events and the list of receiving flags. The sentences are
 * compared word for word, so a change of wording has to be made here too.
 */
#include "app/receiving/words.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "app/words/words.h"
#include "platform/shell/recording.h"

namespace brennoak::app::receiving {
namespace {

using namespace std::chrono_literals;
namespace wr = core::download::wait_reason;
namespace st = core::download::step;
namespace de = core::download_error;
namespace te = core::transport_error;
using core::download::ReceiveEvent;
using core::download::Step;

TEST(SizeWords, DecimalUnits) {
  struct Case { std::uint64_t n; const char* words; };
  // The values sit on the edges of the branches: 0 skips the KB branch, 1499 and 1500 fall on
  // either side of a rounding step, and 999'999 and 999'999'999 stay in the smaller unit although
  // they round up to 1000. 1'040'000'000 keeps its decimal because it is not a whole number of GB.
  for (auto c : {Case{0, "0 MB"}, Case{1, "1 KB"}, Case{500, "1 KB"}, Case{999, "1 KB"},
                 Case{1499, "1 KB"}, Case{1500, "2 KB"}, Case{999'999, "1000 KB"},
                 Case{1'000'000, "1 MB"}, Case{999'999'999, "1000 MB"},
                 Case{2'000'000'000, "2 GB"}, Case{1'500'000'000, "1.5 GB"},
                 Case{1'040'000'000, "1.0 GB"}, Case{3'000'000'000, "3 GB"}}) {
    EXPECT_EQ(size_words(c.n), c.words) << c.n;
  }
}

TEST(WaitingWords, OneSentencePerReason) {
  struct Case { core::download::WaitReason reason; std::string words; };
  std::vector<Case> cases = {
      {wr::SenderAway{"hidden detail"},
       "The sender's computer is off, or Brennoak is not open there. It goes on by itself when "
       "they are back."},
      {wr::NoLongerShared{},
       "The sender no longer shares this vorle with this sharing link. If they gave it a new one, "
       "add that one."},
      {wr::NoRoom{2'000'000'000, 1'500},
       "Not enough room on this computer: it needs up to 2 GB, and 2 KB are left. It goes on when "
       "there is room, or leave something out with Choose what to get… (in ⋯)."},
      {wr::DiskFull{}, "The disk it is saved to is full. It goes on when there is room."},
      {wr::FolderMissing{},
       "Its folder is not there (is its disk unplugged?). It goes on when it is back."},
      {wr::KeepsChanging{},
       "The sender's vorle keeps changing while it comes; trying again in a moment."},
      {wr::Damaged{"hidden"}, "What came from the sender was damaged; trying again in a few minutes."},
      {wr::CannotSave{"why"},
       "This version of the vorle cannot be saved in this folder (why). It goes on when the sender "
       "or the folder changes."},
      {wr::LocalFailure{"disk"}, "Something on this computer failed (disk); trying again in a moment."},
  };
  // On a mismatch the variant's index tells which reason failed.
  for (auto& c : cases) EXPECT_EQ(waiting_words(c.reason), c.words) << c.reason.index();
}

TEST(ProblemWords, TableOfDownloadErrors) {
  using K = core::ManifestRecordError::Kind;
  const std::string older =
      "This vorle went back to an older version, which Brennoak does not take. Ask the sender for "
      "a new sharing link.";
  const std::string other_link =
      "What came does not belong to this sharing link. Ask the sender for a new one.";
  const std::string unread =
      "What came from the sender could not be read. Use Try again; if it goes on, ask the sender "
      "for a new sharing link.";
  const std::string other_program =
      "Another Brennoak program on this computer has this vorle. Close it, then use Try again.";
  const std::string stopped = "It stopped. Use Try again.";
  struct Case { core::DownloadError error; std::string words; };
  // The four kinds that share the older-version sentence are each listed, so moving one to the
  // default branch of the switch fails here.
  std::vector<Case> cases = {
      {de::RecordRejected{{K::OlderThanTicket}}, older},
      {de::RecordRejected{{K::DiffersFromTicket}}, older},
      {de::RecordRejected{{K::DiffersFromAccepted}}, older},
      {de::RecordRejected{{K::NotNewerThanAccepted}}, older},
      {de::RecordRejected{{K::WrongLength}}, other_link},
      {de::RecordRejected{{K::BadSignature}}, other_link},
      {de::RecordRejected{{K::WrongVorle}}, other_link},
      {de::RefusedToWrite{"a/\u202eb", "a link"},
       "“a/\\u{202e}b” cannot be saved in this folder: a shortcut to another place is in its way. "
       "Move the shortcut out of the folder, then use Try again."},
      {core::ManifestError{core::ManifestError::Kind::Malformed}, unread},
      {core::BlobError(core::blob_error::Truncated{}), unread},
      {de::ReceivedByApp{"/x"}, other_program},
      {de::BeingForgotten{}, other_program},
      {de::Io{"/x", core::IoError::from_errno(EIO)}, "Saving it on this computer failed. Use Try again."},
      {de::Cancelled{}, stopped},
      {de::SeekingDirectPath{}, stopped},
      {de::SizeMismatch{"a", 1, 2}, stopped},
      {core::TransportError(te::Refused{}), stopped},
      {core::store::StoreError(core::store::StoreError::VorleNotFound{}), stopped},
  };
  for (auto& c : cases) EXPECT_EQ(problem_words(c.error), c.words) << c.error.message();
}

TEST(AsSentence, CapitalAndStop) {
  struct Case { const char* in; const char* out; };
  for (auto c : {Case{"", ""}, Case{"a", "A."}, Case{"its link is gone", "Its link is gone."},
                 Case{"really?", "Really?"}, Case{"stop!", "Stop!"}, Case{"done.", "Done."},
                 Case{"ßtraße", "SStraße."}, Case{"élan", "Élan."}}) {
    EXPECT_EQ(as_sentence(c.in), c.out) << c.in;
  }
}

TEST(ReceivingErrorWords, FirstRuleThatApplies) {
  const std::string folder_or_file =
      "Something on this computer failed (a folder or a file). Try again.";
  struct Case { const char* name; ReceivingError error; std::string words; };
  std::vector<Case> cases = {
      {"store", core::store::StoreError(core::store::StoreError::VorleNotFound{}),
       words::kDatabaseWords},
      {"secret", core::SecretStoreError::unavailable("Secret Service", "locked"),
       words::kKeyStoreWords},
      {"key store inside keys", core::KeyError(core::SecretStoreError::user_denied("S")),
       words::kKeyStoreWords},
      {"download store", core::DownloadError(core::store::StoreError(core::store::StoreError::VorleNotFound{})),
       words::kDatabaseWords},
      {"no home", core::KeyError(core::KeyError::NoHome{}), folder_or_file},
      {"key io", core::KeyError(core::KeyError::Io{"/k", std::make_error_code(std::errc::io_error)}),
       folder_or_file},
      {"key lock", core::KeyError(core::LockError(core::LockError::DownloadInUse{})),
       kOtherProgramWords},
      {"key other", core::KeyError(core::KeyError::NoDeviceNodeKey{"v"}),
       as_sentence(core::KeyError(core::KeyError::NoDeviceNodeKey{"v"}).message())},
      {"being forgotten", core::DownloadError(de::BeingForgotten{}),
       "This vorle is still being forgotten. Restart Brennoak, then add it again."},
      {"download io", core::DownloadError(de::Io{"/x", core::IoError::from_errno(EIO)}),
       "Saving it on this computer failed. Use Try again."},
      {"lock held", core::LockError(core::LockError::DownloadInUse{}), kOtherProgramWords},
      {"lock io", core::LockError(core::LockError::Io{"/l", std::make_error_code(std::errc::io_error)}),
       kReserveWords},
      {"join lock", core::received::JoinError(core::LockError(core::LockError::DownloadInUse{})),
       kOtherProgramWords},
      {"join io", core::received::JoinError(core::receive_error::Io{"/x", core::IoError::from_errno(EIO)}),
       folder_or_file},
      {"join own", core::received::JoinError(core::receive_error::OwnVorle{"Mine"}),
       "This is one of your own vorles (“Mine”)."},
      {"folder", FolderFailure{"cannot make /a\u0007b"}, "Cannot make /a\\u{7}b."},
      {"plain io", std::make_error_code(std::errc::permission_denied), folder_or_file},
      {"text", TextFailure{"this vorle is not received here any more"},
       "This vorle is not received here any more."},
      {"lost job", runtime::BlockingError{runtime::BlockingError::Kind::Cancelled, "shutdown"},
       "Blocking task was cancelled: shutdown."},
  };
  for (auto& c : cases) EXPECT_EQ(receiving_error_words(c.error), c.words) << c.name;
}

// problem_words blames another program for this error, while receiving_error_words asks for a
// restart. The test fails if the special case before the call to problem_words is lost.
TEST(ReceivingErrorWords, ABeingForgottenDownloadDiffersFromItsProblemWords) {
  core::DownloadError e = de::BeingForgotten{};
  EXPECT_NE(receiving_error_words(e), problem_words(e));
}

TEST(SavedLinesSummary, AtMost200LinesButEveryFileCounted) {
  std::vector<SavedLine> lines;
  for (int i = 0; i < 250; ++i) lines.push_back({"p\n" + std::to_string(i), "s", 2});
  auto s = saved_lines_summary(lines);
  EXPECT_EQ(s.lines.size(), 200u);
  EXPECT_EQ(s.more, 50u);
  EXPECT_EQ(s.files, 500u);
  EXPECT_EQ(s.lines[0].path, "p\\u{a}0");
  auto few = saved_lines_summary({{"a", "b", 1}});
  EXPECT_EQ(few.more, 0u);
  EXPECT_EQ(few.files, 1u);
}

// A sink with clocks the test moves and a timer it fires by hand.
struct SinkTest : ::testing::Test {
  // Members are built in this order: the app needs the runtime, and sink comes last because
  // make_sink reads the app, the receivers and the id.
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::build({.workers = 1});
  shell::RecordingApp app{*rt};
  Receivers receivers;
  core::VorleId id{{9}};
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point() + 100s;
  std::uint64_t wall = 1'000'000;
  std::vector<std::pair<std::chrono::steady_clock::duration, std::function<void()>>> timers;
  std::vector<bool> flags;
  std::shared_ptr<SinkContext> sink = make_sink();

  std::shared_ptr<SinkContext> make_sink() {
    auto x = std::make_shared<SinkContext>();
    x->app = &app;
    x->receivers = &receivers;
    x->id = id;
    // The clocks read the fixture's members at each call, so changing mono or wall takes effect
    // with the next event.
    x->clocks.monotonic = [this] { return mono; };
    x->clocks.wall_ms = [this] { return wall; };
    // Only stored: status_words holds the sink's mutex while it calls this, and a callback run
    // here would try to take it again.
    x->clocks.later = [this](auto d, std::function<void()> f) { timers.emplace_back(d, std::move(f)); };
    x->receiving_now = [this](bool b) { flags.push_back(b); };
    x->cell = std::make_shared<core::download::ReportCell>();
    return x;
  }
  void send(ReceiveEvent e) { status_words(sink, e); }
  std::size_t emitted() {
    std::size_t n = 0;
    for (auto& e : app.events()) n += e.event == "received-changed";
    return n;
  }
  ReceiverStatus status() { return receiver_status(receivers, id); }
};

TEST_F(SinkTest, ProgressIsHeldBackFor250msAndTheLastOneFollows) {
  // The first event has no earlier emit and goes straight out. The batch begins at the same
  // instant, so it is held for the full 250 ms.
  send(Step(st::RoundBegins{1000}));
  send(Step(st::BatchBegins{600, 100}));
  EXPECT_EQ(emitted(), 1u);  // held back
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].first, 250ms);
  mono += 100ms;
  send(Step(st::BatchProgress{200}));
  // The table is current although the window was not told: 100 bytes present plus 200 fetched,
  // within the batch of 600.
  EXPECT_EQ(status().done, 300u);
  EXPECT_EQ(emitted(), 1u);
  EXPECT_EQ(timers.size(), 1u) << "one trailing update at a time";
  mono += 150ms;
  // Fired by hand at 250 ms. This emit begins a new gap, so the progress 10 ms later is held back
  // and arms a second timer.
  timers[0].second();  // the stalled transfer's last value reaches the window
  EXPECT_EQ(emitted(), 2u);
  mono += 10ms;
  send(Step(st::BatchProgress{300}));
  EXPECT_EQ(emitted(), 2u);
  mono += 10ms;
  send(core::download::Waiting{15s, wr::SenderAway{"x"}});  // never held back
  EXPECT_EQ(emitted(), 3u);
  // The waiting event has cleared the trailing flag, so the second timer finds nothing to send.
  timers[1].second();  // superseded: nothing more
  EXPECT_EQ(emitted(), 3u);
}

TEST_F(SinkTest, DoneCountsOnlyUpToTheBatchAndTheTotal) {
  send(Step(st::RoundBegins{500}));
  send(Step(st::BatchBegins{400, 0}));
  // 900 fetched is more than the batch holds, so done stops at 400. BatchDone and BytesDone then
  // bring the sum to 700, which the round's total limits to 500.
  send(Step(st::BatchProgress{900}));
  EXPECT_EQ(status().done, 400u);
  send(Step(st::BatchDone{400}));
  send(Step(st::BytesDone{300}));
  EXPECT_EQ(status().done, 500u);
  EXPECT_EQ(status().total, 500u);
  // The reported detail stands at 99, not 100, although done equals total.
  EXPECT_EQ(sink->cell->snapshot().detail, 99);
}

TEST_F(SinkTest, StatesAndTheReceivingNowFlag) {
  send(Step(st::RoundBegins{0}));
  EXPECT_EQ(status(), (ReceiverStatus{"downloading", std::nullopt, 0, 0}));
  send(core::download::UpToDate{3});
  EXPECT_EQ(status(), ReceiverStatus{"up_to_date"});
  send(core::download::Waiting{15s, wr::SenderAway{}});
  auto first = status();
  EXPECT_EQ(first.since_ms, wall);
  wall += 5000;
  send(core::download::Waiting{300s, wr::DiskFull{}});
  // The second wait has another reason and comes 5 seconds later, but it follows a wait directly,
  // so the first start time stays.
  EXPECT_EQ(status().since_ms, first.since_ms);
  EXPECT_EQ(status().message, "The disk it is saved to is full. It goes on when there is room.");
  send(Step(st::NewerVersion{4}));
  EXPECT_EQ(status().state, "getting_more");
  // A newer version changes the state alone; the message and start time of the wait are still
  // there.
  EXPECT_EQ(status().since_ms, first.since_ms);
  EXPECT_TRUE(status().message);
  send(Step(st::LocalNetworkNotice{true}));
  EXPECT_TRUE(status().local_network_declined);
  send(core::download::UpToDate{4});
  send(core::download::Waiting{15s, wr::SenderAway{}});
  // UpToDate lies between the two waits, so this one takes the current wall time.
  EXPECT_EQ(status().since_ms, wall);
  // One flag for each of the eight events. The network notice repeats true because it leaves the
  // state at "getting_more".
  EXPECT_EQ(flags, (std::vector<bool>{true, false, false, false, true, true, false, false}));
  EXPECT_EQ(receiving_now(receivers).size(), 0u);
}

TEST_F(SinkTest, SavedLinesAndTheListing) {
  send(Step(st::SavedElsewhere{2, "a", "a (2)"}));
  {
    // The guard lives in its own block because the next send locks the same mutex; held any
    // longer, it would block the test for good.
    std::lock_guard g(receivers.saved_lines_mu);
    EXPECT_EQ(receivers.saved_lines[id].size(), 1u);
  }
  send(Step(st::RoundBegins{1}));
  {
    std::lock_guard g(receivers.saved_lines_mu);
    // A new round empties the list, so lines from an earlier round do not mix with those of the
    // next.
    EXPECT_TRUE(receivers.saved_lines[id].empty());
  }
  auto m = std::make_shared<core::Manifest>();
  m->name = "V";
  m->entries.push_back(core::ManifestEntry{"a", 1, 5, {}});
  send(Step(st::ListingReceived{m}));
  auto same = std::make_shared<core::Manifest>(*m);
  send(Step(st::ListingReceived{same}));
  {
    std::lock_guard g(receivers.listings_mu);
    // Compares pointers, not content: the second manifest is equal but a separate object, and the
    // stored one must stay.
    EXPECT_EQ(receivers.listings[id].get(), m.get()) << "the same listing keeps the stored copy";
  }
  auto later = std::make_shared<core::Manifest>(*m);
  // A different modification time alone makes the listing unequal, so the stored pointer is
  // replaced.
  later->entries[0].mtime += 1;
  send(Step(st::ListingReceived{later}));
  std::lock_guard g(receivers.listings_mu);
  EXPECT_EQ(receivers.listings[id].get(), later.get());
}

}  // namespace
}  // namespace brennoak::app::receiving

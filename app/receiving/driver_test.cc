#include "app/receiving/driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "app/receiving/preview.h"
#include "app/receiving/words.h"
#include "app/state/state.h"
#include "core/disk/disks.h"
#include "core/disk/turns/clock.h"
#include "core/disk/turns/turns.h"
#include "core/download/files/files.h"
#include "core/lock_file/lock_file.h"
#include "core/locks/locks.h"
#include "core/received/received.h"
#include "core/secret/secret.h"
#include "core/store/sqlite/open.h"
#include "core/store/sqlite/store_test_support.h"
#include "core/ticket/ticket.h"
#include "platform/runtime/select.h"
#include "platform/shell/recording.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace brennoak::app::receiving {
namespace {

namespace fs = std::filesystem;
namespace dl = core::download;
namespace ev = core::download::event;
namespace st = core::download::step;
using namespace std::chrono_literals;

std::string kinds(const std::vector<dl::ReceiveEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ",";
    if (auto* s = std::get_if<dl::Step>(&e)) {
      out += std::visit(
          [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, st::RoundBegins>) return "RoundBegins " + std::to_string(v.bytes);
            if constexpr (std::is_same_v<T, st::SavedElsewhere>) return "SavedElsewhere " + v.saved_as;
            if constexpr (std::is_same_v<T, st::ListingReceived>) return "ListingReceived";
            if constexpr (std::is_same_v<T, st::NewerVersion>) return "NewerVersion " + std::to_string(v.seq);
            if constexpr (std::is_same_v<T, st::BatchBegins>)
              return "BatchBegins " + std::to_string(v.bytes) + "/" + std::to_string(v.present);
            if constexpr (std::is_same_v<T, st::BatchProgress>) return "BatchProgress " + std::to_string(v.fetched);
            if constexpr (std::is_same_v<T, st::BatchDone>) return "BatchDone " + std::to_string(v.bytes);
            if constexpr (std::is_same_v<T, st::BytesDone>) return "BytesDone " + std::to_string(v.bytes);
            if constexpr (std::is_same_v<T, st::LocalNetworkNotice>)
              return std::string("LocalNetwork ") + (v.declined ? "declined" : "allowed");
            if constexpr (std::is_same_v<T, st::VersionOffered>) return "VersionOffered " + std::to_string(v.seq);
            if constexpr (std::is_same_v<T, st::VersionListed>) return "VersionListed " + std::to_string(v.seq);
            if constexpr (std::is_same_v<T, st::Other>) return "Other " + std::to_string(v.kind);
          },
          *s);
    } else if (std::holds_alternative<dl::Waiting>(e)) {
      out += "Waiting " + std::to_string(std::get<dl::Waiting>(e).reason.index());
    } else {
      out += "UpToDate";
    }
  }
  return out;
}

// The download's events in the order of one round, and the steps the words count from them: a
// large file's progress is a batch of its own, small files and copies are bytes done.
TEST(StepMapperTest, ARoundsEventsBecomeTheRunnersSteps) {
  StepMapper m;
  auto manifest = std::make_shared<const core::Manifest>();
  struct Case {
    dl::DownloadEvent event;
    std::string steps;
  };
  const std::vector<Case> cases = {
      {ev::RoundStarted{true}, ""},
      {ev::ListingReceived{false, false, 7, 3, 900}, "VersionListed 7"},
      {ev::TopEntries{{}, manifest}, "ListingReceived"},
      {ev::RoomNeeded{900}, "RoundBegins 900,LocalNetwork declined"},
      {ev::SavedLineFound{2, "a", "a (2)"}, "SavedElsewhere a (2)"},
      {ev::LargeFileStarted{800, 100, "big"}, "BatchBegins 800/100"},
      {ev::FileProgress{300, "big"}, "BatchProgress 300"},
      {ev::FileFetched{"small", 40, 0, 40}, "BytesDone 40"},
      {ev::FileFetched{"big", 800, 100, 700}, "BatchDone 800"},
      {ev::FileFetched{"big", 800, 0, 800}, "BytesDone 800"},
      {ev::FileCopied{60, "twin"}, "BytesDone 60"},
      {ev::LocalNetworkDeclinedChanged{false}, "LocalNetwork allowed"},
      {ev::NewerVersionOffered{8}, "NewerVersion 8"},
      {ev::AlreadyInPlace{5, "kept"}, "Other 21"},
      {ev::OwnerUnreachable{core::TransportError(core::transport_error::UnknownVorle{})}, "Waiting 1"},
      {ev::OwnerUnreachable{core::TransportError(core::transport_error::Unreachable{"gone"})}, "Waiting 0"},
      {ev::RoundStarted{false}, ""},
      {ev::RoomNeeded{0}, "RoundBegins 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(m.map(c.event)), c.steps) << c.steps;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `brennoak-probe share` serving a folder on loopback with its keys in memory.
class Owner {
 public:
  // Its keys in memory, or (`memory_secrets` false) in the session bus's Secret Service, where a
  // later owner on the same data folder finds them.
  Owner(const fs::path& data, const fs::path& folder, const fs::path& home, bool memory_secrets = true) {
    auto probe = brennoak::testing::bin_path("brennoak-probe");
    if (!fs::exists(probe)) return;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("HOME", home.c_str(), 1);
      if (memory_secrets) {
        ::execl(probe.c_str(), probe.c_str(), "share", data.c_str(), folder.c_str(), "--bind", "127.0.0.1:0",
                "--secrets", "memory", static_cast<char*>(nullptr));
      } else {
        ::execl(probe.c_str(), probe.c_str(), "share", data.c_str(), folder.c_str(), "--bind", "127.0.0.1:0",
                static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Owner() { stop(); }
  // The first line the owner prints: its sharing link.
  std::optional<std::string> link() {
    std::string line;
    char c;
    while (output_ >= 0 && ::read(output_, &c, 1) == 1) {
      if (c == '\n') {
        if (line.starts_with("https://")) return line;
        line.clear();
      } else {
        line += c;
      }
    }
    return std::nullopt;
  }
  void stop() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(std::exchange(pid_, -1), nullptr, 0);
    }
    if (output_ >= 0) ::close(std::exchange(output_, -1));
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// A receiving application of its own beside `brennoak-probe share` owners; room is counted on
// `room_disks` when given, else on a made-up disk of known figures.
struct LoopbackParts {
  brennoak::testing::TempDir dir;
  std::unique_ptr<runtime::Runtime> rt = *runtime::Runtime::build({.workers = 2});
  shell::RecordingApp app{*rt};
  fs::path data = dir.path() / "data";
  fs::path owned = dir.path() / "owned";
  fs::path out = dir.path() / "out";
  std::shared_ptr<core::store::StateStore> store = *core::store::open_state_database(data);
  std::shared_ptr<Receivers> receivers = std::make_shared<Receivers>();
  std::shared_ptr<Services> services = std::make_shared<Services>(stand_in_services());
  std::shared_ptr<core::MemorySecretStore> secrets = std::make_shared<core::MemorySecretStore>();
  std::shared_ptr<core::disk::MadeUpDisks> disks = std::make_shared<core::disk::MadeUpDisks>();
  std::mutex mu;
  std::vector<bool> inhibits;

  explicit LoopbackParts(std::shared_ptr<core::disk::Disks> room_disks = nullptr) {
    auto state = std::make_shared<state::AppState>(
        data, store, core::disk::new_disk_turns(core::disk::system_turn_clock()), false);
    app.states().manage(state);
    app.states().manage(receivers);
    app.states().manage(services);
    services->open_keys = [this](core::store::StateStore&, const fs::path&)
        -> std::expected<std::shared_ptr<core::SecretStore>, AppError> { return secrets; };
    // Room is counted on a disk of known figures, whatever the machine has free.
    disks->set(dir.path(), {"made-up", 1'000'000'000'000, 2'000'000'000'000});
    DriverSettings settings;
    settings.local_only = true;
    settings.bind_addr = peer::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    settings.disks = room_disks ? room_disks : disks;
    auto parts = std::make_shared<ReceivingParts>(real_receiving_parts(*rt, store, settings));
    // The system bus is not this test's: the inhibitor's wants are recorded.
    parts->new_inhibitor_slot = [this] {
      return std::function<void(bool)>([this](bool b) {
        std::lock_guard l(mu);
        inhibits.push_back(b);
      });
    };
    app.states().manage(parts);
  }
  ~LoopbackParts() { rt->block_on(stop_all_receivers(*receivers, 12s)); }

  template <class P>
  bool eventually(P pred, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
};

struct LoopbackTest : ::testing::Test, LoopbackParts {};

struct PreviewTest : LoopbackTest {
  std::unique_ptr<Owner> owner;
  std::string link;
  core::Ticket ticket;
  fs::path downloads = dir.path() / "Downloads";
  std::string big;

  void SetUp() override {
    std::mt19937 gen(11);
    big.assign(200'000, '\0');
    for (auto& c : big) c = static_cast<char>(gen());
    write_file(owned / "a.txt", "hello");
    write_file(owned / "sub" / "big.bin", big);
    write_file(owned / "many" / "f1", "one");
    write_file(owned / "many" / "f2", "two!");
    owner = std::make_unique<Owner>(dir.path() / "owner-data", owned, dir.path() / "home");
    auto l = owner->link();
    if (!l) GTEST_SKIP() << "brennoak-probe share did not start (not built, or no loopback networking)";
    link = *l;
    ticket = core::parse_ticket(link).value();
  }
  nlohmann::ordered_json preview(std::optional<fs::path> parent) {
    auto answer = rt->block_on(preview_link(app, " \n" + link + "  ", parent ? std::optional(parent->string()) : std::nullopt));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? *answer : nlohmann::ordered_json();
  }
  bool previews_empty() {
    auto previews = data / "previews";
    return !fs::exists(previews) || fs::is_empty(previews);
  }
};

// A preview answers the listing and a new, numbered folder, leaves nothing in `previews` and
// keeps the listing for the what-to-get commands; an add of what it proposed receives the vorle.
TEST_F(PreviewTest, APreviewProposesAFolderAndAnAddIntoItReceivesTheVorle) {
  const std::string name = owned.filename().string();
  fs::create_directories(downloads / name);
  auto p = preview(downloads);
  ASSERT_TRUE(p.is_object());
  std::vector<std::string> keys;
  for (auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "partial", "entries", "total", "to_write", "folder", "earlier",
                                            "earlier_elsewhere", "left", "saved_as"}));
  EXPECT_EQ(p["name"], name);
  EXPECT_EQ(p["partial"], false);
  const std::uint64_t total = 5 + big.size() + 3 + 4;
  EXPECT_EQ(p["total"], total);
  EXPECT_EQ(p["to_write"], total);
  EXPECT_EQ(p["folder"], (downloads / (name + " (2)")).string());
  EXPECT_EQ(p["earlier"], false);
  EXPECT_EQ(p["earlier_elsewhere"], nullptr);
  EXPECT_GT(p["left"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(p["saved_as"].dump(), R"({"lines":[],"more":0,"files":0})");
  EXPECT_EQ(p["entries"].dump(),
            R"([{"name":"a.txt","shown":"a.txt","is_dir":false,"files":1,"bytes":5,"to_write":5},)"
            R"({"name":"many","shown":"many","is_dir":true,"files":2,"bytes":7,"to_write":7},)"
            R"({"name":"sub","shown":"sub","is_dir":true,"files":1,"bytes":200000,"to_write":200000}])");
  EXPECT_TRUE(previews_empty());
  EXPECT_FALSE(fs::exists(downloads / (name + " (2)")));  // planned, not made
  auto current = current_preview(*receivers);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->manifest->entries.size(), 4u);
  EXPECT_EQ(current->needs->at("many"), 7u);
  ASSERT_TRUE(current->landing && current->landing->cipher);
  EXPECT_EQ(current->landing->states.size(), 4u);

  const fs::path folder = p["folder"].get<std::string>();
  auto added = rt->block_on(add_received(app, link, folder.string(), p["name"].get<std::string>(), {"many"}));
  ASSERT_TRUE(added) << added.error();
  ASSERT_TRUE(eventually([&] { return receiver_status(*receivers, ticket.vorle_id).state == "up_to_date"; }, 60s))
      << receiver_status(*receivers, ticket.vorle_id).message.value_or("");
  EXPECT_EQ(read_file(folder / "a.txt"), "hello");
  EXPECT_EQ(read_file(folder / "sub" / "big.bin"), big);
  EXPECT_FALSE(fs::exists(folder / "many"));
  EXPECT_EQ(store->joined_vorle(ticket.vorle_id).value()->name, name);

  // Now in place: a preview of the same link is refused, this application receives it.
  auto again = rt->block_on(preview_link(app, link, downloads.string()));
  ASSERT_FALSE(again);
  EXPECT_TRUE(previews_empty());
}

// A vorle the companion program receives: its folder is the earlier one.
TEST_F(PreviewTest, TheCompanionsFolderIsTheEarlierFolder) {
  auto row = core::store::testing::joined_row(ticket.vorle_id);
  row.output_dir = dir.path() / "cli-folder";
  row.kind = core::store::OwningProgram::Cli;
  ASSERT_TRUE(store->add_joined_vorle(row));
  auto here = preview(std::nullopt);
  EXPECT_EQ(here["folder"], row.output_dir.string());
  EXPECT_EQ(here["earlier"], true);
  EXPECT_EQ(here["earlier_elsewhere"], nullptr);
  auto elsewhere = preview(downloads);
  EXPECT_EQ(elsewhere["folder"], (downloads / owned.filename()).string());
  EXPECT_EQ(elsewhere["earlier"], false);
  EXPECT_EQ(elsewhere["earlier_elsewhere"], row.output_dir.string());
  EXPECT_TRUE(previews_empty());
}

// An owner that never answers: the preview gives up at its limit and leaves nothing behind.
TEST_F(LoopbackTest, AnOwnerThatNeverAnswersEndsThePreviewAtItsLimit) {
  int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len), 0);
  core::Ticket t;
  t.vorle_id = core::store::testing::new_vorle_id();
  t.node_id.bytes = core::store::testing::new_vorle_id().bytes;  // a real point: the dial waits for an answer
  t.hints.push_back(core::Ipv4Hint{{127, 0, 0, 1}, ntohs(at.sin_port)});
  app.state<ReceivingParts>().preview_limit = 500ms;
  auto answer = rt->block_on(preview_link(app, core::encode_ticket(t).value(), dir.path().string()));
  ::close(silent);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kOwnerAwayWords);
  EXPECT_TRUE(!fs::exists(data / "previews") || fs::is_empty(data / "previews"));
  EXPECT_FALSE(current_preview(*receivers));
}

// An owner whose port is closed (its program quit): the preview ends with the words of an owner
// away, not those of a stopped download, whose Try again the preview does not have.
TEST_F(LoopbackTest, AnOwnerThatCannotBeReachedGetsTheWordsOfAnOwnerAway) {
  int closed = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(closed, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&at), &len), 0);
  ::close(closed);  // nothing listens there now
  core::Ticket t;
  t.vorle_id = core::store::testing::new_vorle_id();
  t.node_id.bytes = core::store::testing::new_vorle_id().bytes;
  t.hints.push_back(core::Ipv4Hint{{127, 0, 0, 1}, ntohs(at.sin_port)});
  app.state<ReceivingParts>().preview_limit = 120s;
  // Far beyond the transport's own dial limit: the words come from the failed dial.
  auto answer = rt->block_on(preview_link(app, core::encode_ticket(t).value(), dir.path().string()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kOwnerAwayWords);
}

TEST_F(LoopbackTest, AReceivedVorleLandsFromARealOwnerAndAStopEndsItsRunner) {
  std::mt19937 gen(7);
  std::string big(300'000, '\0');
  for (auto& c : big) c = static_cast<char>(gen());
  write_file(owned / "a.txt", "hello");
  write_file(owned / "sub" / "big.bin", big);
  write_file(owned / "sub" / "deeper" / "c.txt", "x");
  for (int i = 1; i <= 20; ++i) write_file(owned / "many" / ("f" + std::to_string(i)), std::string(i * 97, 'a' + i % 26));

  Owner owner(dir.path() / "owner-data", owned, dir.path() / "home");
  auto link = owner.link();
  if (!link) GTEST_SKIP() << "brennoak-probe share did not start (not built, or no loopback networking)";
  auto ticket = core::parse_ticket(*link);
  ASSERT_TRUE(ticket);
  const auto id = ticket->vorle_id;

  auto row = core::store::JoinedVorle{};
  row.vorle_id = id;
  row.output_dir = out;
  row.joined_at_ms = 1000;
  row.kind = core::store::OwningProgram::App;
  fs::create_directories(out);
  ASSERT_TRUE(store->add_joined_vorle(row));
  ASSERT_TRUE(core::download::write_received_mark(out, id.bytes));
  insert_runner(*receivers, id, std::nullopt);
  rt->block_on(start_receivers(app, id, *ticket, out, false));

  ASSERT_TRUE(eventually([&] { return receiver_status(*receivers, id).state == "up_to_date"; }, 60s))
      << receiver_status(*receivers, id).state << ": " << receiver_status(*receivers, id).message.value_or("");
  EXPECT_EQ(read_file(out / "a.txt"), "hello");
  EXPECT_EQ(read_file(out / "sub" / "big.bin"), big);
  EXPECT_EQ(read_file(out / "sub" / "deeper" / "c.txt"), "x");
  for (int i = 1; i <= 20; ++i)
    EXPECT_EQ(read_file(out / "many" / ("f" + std::to_string(i))), std::string(i * 97, 'a' + i % 26));
  auto joined = store->joined_vorle(id);
  ASSERT_TRUE(joined && *joined);
  ASSERT_TRUE((*joined)->completed);
  EXPECT_EQ((*joined)->kind, core::store::OwningProgram::App);
  // The listing the window shows, and the reader key the runner made for its reports.
  {
    std::lock_guard l(receivers->listings_mu);
    ASSERT_TRUE(receivers->listings[id]);
    EXPECT_EQ(receivers->listings[id]->entries.size(), 23u);
  }
  auto key = core::received::read_reader_key(*secrets, id);
  ASSERT_TRUE(key);
  EXPECT_TRUE(*key);
  bool told = false;
  for (const auto& e : app.events()) told = told || e.event == "received-changed";
  EXPECT_TRUE(told);
  // A stop while following ends the runner well within its limit; the lock stays held.
  const auto before = std::chrono::steady_clock::now();
  rt->block_on(stop_all_receivers(*receivers, 12s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  auto again = core::try_lock_file(core::download_lock_path(data, id));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The computer was kept awake while it downloaded, and no longer once the runner ended.
  std::lock_guard l(mu);
  ASSERT_FALSE(inhibits.empty());
  EXPECT_FALSE(inhibits.back());
}

}  // namespace
}  // namespace brennoak::app::receiving

namespace brennoak::app::receiving {
namespace {

// A stop while a large file arrives ends the runner well within the grace, after the dropped
// download's landings, and the receive folder's lock stays held.
TEST_F(LoopbackTest, AStopDuringARealDownloadEndsTheRunnerWithinItsGrace) {
  std::mt19937 gen(3);
  std::string large(64 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>(gen());
  write_file(owned / "large.bin", large);
  Owner owner(dir.path() / "owner-data", owned, dir.path() / "home");
  auto link = owner.link();
  if (!link) GTEST_SKIP() << "brennoak-probe share did not start (not built, or no loopback networking)";
  auto ticket = core::parse_ticket(*link).value();
  const auto id = ticket.vorle_id;
  auto row = core::store::testing::joined_row(id);
  row.output_dir = out;
  fs::create_directories(out);
  ASSERT_TRUE(store->add_joined_vorle(row));
  ASSERT_TRUE(core::download::write_received_mark(out, id.bytes));
  insert_runner(*receivers, id, std::nullopt);
  rt->block_on(start_receivers(app, id, ticket, out, false));
  ASSERT_TRUE(eventually([&] {
    auto s = receiver_status(*receivers, id);
    return s.state == "up_to_date" || (s.state == "downloading" && s.done > 0);
  }, 60s));
  if (receiver_status(*receivers, id).state == "up_to_date") GTEST_SKIP() << "the download ended before the stop";
  const auto before = std::chrono::steady_clock::now();
  rt->block_on(stop_all_receivers(*receivers, 12s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  // (The wait is bounded by 12 s: ending sooner means the runner itself ended.)
  auto lock = core::try_lock_file(core::download_lock_path(data, id));
  ASSERT_TRUE(lock);
  EXPECT_FALSE(*lock);
}

}  // namespace
}  // namespace brennoak::app::receiving

namespace brennoak::app::receiving {
namespace {

// The owner's program quits and starts again: its endpoint binds the port it had, so the
// receiver follows it again (a file changed after the restart arrives) and the link it gave
// before the restart still previews.
TEST_F(LoopbackTest, AReceiverFollowsAnOwnerRestartedOnTheSamePortAndTheOldLinkStillPreviews) {
  auto bus = brennoak::testing::PrivateSessionBus::start();
  if (!bus) GTEST_SKIP() << bus.error();
  if (auto keyring = (*bus)->start_secret_service(); !keyring) GTEST_SKIP() << keyring.error();
  write_file(owned / "a.txt", "before the restart");
  write_file(owned / "sub" / "b.txt", "stays");
  const fs::path owner_data = dir.path() / "owner-data";
  auto owner = std::make_unique<Owner>(owner_data, owned, dir.path() / "home", false);
  auto link = owner->link();
  if (!link) GTEST_SKIP() << "brennoak-probe share did not start (not built, or no loopback networking)";
  auto ticket = core::parse_ticket(*link).value();
  const auto id = ticket.vorle_id;
  auto row = core::store::testing::joined_row(id);
  row.output_dir = out;
  fs::create_directories(out);
  ASSERT_TRUE(store->add_joined_vorle(row));
  ASSERT_TRUE(core::download::write_received_mark(out, id.bytes));
  insert_runner(*receivers, id, std::nullopt);
  rt->block_on(start_receivers(app, id, ticket, out, false));
  ASSERT_TRUE(eventually([&] { return receiver_status(*receivers, id).state == "up_to_date"; }, 60s))
      << receiver_status(*receivers, id).state << ": " << receiver_status(*receivers, id).message.value_or("");
  EXPECT_EQ(read_file(out / "a.txt"), "before the restart");

  owner.reset();
  owner = std::make_unique<Owner>(owner_data, owned, dir.path() / "home", false);
  auto again = owner->link();
  ASSERT_TRUE(again);
  EXPECT_EQ(core::parse_ticket(*again).value().hints, ticket.hints);
  write_file(owned / "a.txt", "changed after the restart");
  EXPECT_TRUE(eventually([&] { return read_file(out / "a.txt") == "changed after the restart"; }, 90s))
      << receiver_status(*receivers, id).state << ": " << receiver_status(*receivers, id).message.value_or("");
  EXPECT_EQ(read_file(out / "sub" / "b.txt"), "stays");

  // On a computer that does not receive it (this one, once it is forgotten), the link given
  // before the restart still reaches the owner.
  rt->block_on(stop_all_receivers(*receivers, 12s));
  ASSERT_TRUE(store->update_joined(id, core::store::JoinedChange{core::store::JoinedChange::Forgetting{}}));
  ASSERT_TRUE(store->forget_joined(id));
  auto preview = rt->block_on(preview_link(app, *link, (dir.path() / "Downloads").string()));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["name"], "owned");
}

// Room on the disk of a small tmpfs, the data folder's on a made-up disk with room to spare;
// `lie` makes the small disk look empty (as when another program fills it after the claim).
class SmallDiskRoom final : public core::disk::Disks {
 public:
  explicit SmallDiskRoom(fs::path small) : small_(std::move(small)) {}
  std::atomic<bool> lie{false};
  std::expected<std::string, core::IoError> disk_key(const fs::path& path) override {
    if (on_small(path)) return system_.disk_key(path);
    return std::string("made-up");
  }
  std::expected<std::uint64_t, core::IoError> available_bytes(const fs::path& path) override {
    if (on_small(path)) return lie ? 1'000'000'000'000 : system_.available_bytes(path);
    return 1'000'000'000'000;
  }
  std::expected<std::uint64_t, core::IoError> total_bytes(const fs::path& path) override {
    if (on_small(path)) return lie ? 2'000'000'000'000 : system_.total_bytes(path);
    return 2'000'000'000'000;
  }
  std::expected<std::uint64_t, core::IoError> block_bytes(const fs::path& path) override {
    if (on_small(path)) return system_.block_bytes(path);
    return 1;
  }

 private:
  bool on_small(const fs::path& path) const {
    auto rel = path.lexically_normal().lexically_relative(small_);
    return !rel.empty() && *rel.begin() != "..";
  }
  fs::path small_;
  core::disk::SystemDisks system_;
};

// The owner's link, and a joined row of the application that receives it into `out`, its mark
// written; else what went wrong ("skip": the owner did not start).
std::expected<core::Ticket, std::string> join_into(LoopbackParts& env, Owner& owner, const fs::path& out) {
  auto link = owner.link();
  if (!link) return std::unexpected(std::string("skip"));
  auto ticket = core::parse_ticket(*link).value();
  auto row = core::store::testing::joined_row(ticket.vorle_id);
  row.output_dir = out;
  fs::create_directories(out);
  if (!env.store->add_joined_vorle(row)) return std::unexpected(std::string("the row"));
  if (!core::download::write_received_mark(out, ticket.vorle_id.bytes)) return std::unexpected(std::string("the mark"));
  return ticket;
}

// A receive folder on a small disk, as a person lives it. A disk that fills while a file lands
// is told in the full-disk words, never as damage from the sender, and the landing keeps none of
// its bytes. The claim counts what landing holds at its peak (the fetched blob beside its
// deciphered copy), so a file that cannot land waits for room instead of filling the disk; what
// an earlier round left in the partial folder is cleared before room is counted. Once room is
// back it is read again at the next try, which comes within the longest wait, and the vorle
// arrives byte for byte.
TEST(SmallDiskTest, AFullDiskWaitsInItsOwnWordsAndGoesOnOnceRoomIsBack) {
  brennoak::testing::TempDir top;
  const fs::path small = top.path() / "small";
  fs::create_directories(small);
  auto answer = brennoak::testing::in_private_mount_namespace([&]() -> std::string {
    if (::mount("none", small.c_str(), "tmpfs", 0, "size=8m") != 0) return "skip";
    auto room = std::make_shared<SmallDiskRoom>(small);
    std::string failed;
    {
      LoopbackParts env(room);
      std::mt19937 gen(5);
      std::string large(6'000'000, '\0');
      for (auto& c : large) c = static_cast<char>(gen());
      write_file(env.owned / "large.bin", large);
      write_file(env.owned / "small.txt", "small");
      // Waits are recorded and end when the test lets them (or on a stop).
      struct Waits {
        std::mutex mu;
        std::vector<Duration> asked;
        std::size_t released = 0;
      };
      auto waits = std::make_shared<Waits>();
      auto release = [&] {
        std::lock_guard l(waits->mu);
        ++waits->released;
      };
      auto asked = [&] {
        std::lock_guard l(waits->mu);
        return waits->asked.size();
      };
      env.app.state<ReceivingParts>().sleep_or_woken = [waits](Duration d,
                                                              std::shared_ptr<StopSignal> stop) -> runtime::Task<bool> {
        std::size_t mine = 0;
        {
          std::lock_guard l(waits->mu);
          waits->asked.push_back(d);
          mine = waits->asked.size();
        }
        for (;;) {
          {
            std::lock_guard l(waits->mu);
            if (waits->released >= mine) break;
          }
          if (stop->stopped()) co_return false;
          co_await runtime::sleep_for(5ms);
        }
        co_return !stop->stopped();
      };
      // Every wait asked is let go at the end, whatever happened.
      struct ReleaseAll {
        std::shared_ptr<Waits> waits;
        ~ReleaseAll() {
          std::lock_guard l(waits->mu);
          waits->released = 1000;
        }
      } release_all{waits};

      Owner owner(env.dir.path() / "owner-data", env.owned, env.dir.path() / "home");
      const fs::path out = small / "Holiday";
      auto joined = join_into(env, owner, out);
      if (!joined) return joined.error();
      auto ticket = *joined;
      const auto id = ticket.vorle_id;
      auto status = [&] { return receiver_status(*env.receivers, id); };
      auto waiting_after = [&](std::size_t n) {
        return env.eventually([&] { return asked() > n && status().state == "waiting"; }, 60s);
      };

      // 1. The claim fits by the figures, but the disk fills while the large file lands.
      room->lie = true;
      insert_runner(*env.receivers, id, std::nullopt);
      env.rt->block_on(start_receivers(env.app, id, ticket, out, false));
      if (!waiting_after(0)) return "no wait after the disk filled: " + status().state;
      if (status().message != "The disk it is saved to is full. It goes on when there is room.")
        return "a full disk in other words: " + status().message.value_or("");
      for (const auto& e : fs::directory_iterator(out / ".brennoak-partial"))
        if (e.path().filename() != ".brennoak-here") return "the landing kept " + e.path().filename().string();

      // 2. Figures as they are, and something left behind by an earlier round: the claim of the
      // next try counts the blob beside its copy, on a disk without the leftover.
      room->lie = false;
      write_file(out / ".brennoak-partial" / (std::string(64, 'e') + ".blob"), std::string(3'000'000, 'x'));
      release();
      if (!waiting_after(1)) return "no second wait: " + status().state;
      const std::string no_room =
          "Not enough room on this computer: it needs up to 12 MB, and 8 MB are left. It goes on when there is "
          "room, or leave something out with Choose what to get\u2026 (in \u22ef).";
      if (status().message != no_room) return "not the room words: " + status().message.value_or("");
      if (fs::exists(out / ".brennoak-partial" / (std::string(64, 'e') + ".blob"))) return "the leftover stayed";
      if (fs::exists(out / "large.bin")) return "the large file landed without room";

      // 3. Room comes back: the next try, within the longest wait, reads it and gets the vorle.
      if (::mount("none", small.c_str(), "tmpfs", MS_REMOUNT, "size=32m") != 0) return "the remount";
      release();
      if (!env.eventually([&] { return status().state == "up_to_date"; }, 60s))
        return "not up to date once room was back: " + status().state + ": " + status().message.value_or("");
      if (read_file(out / "large.bin") != large || read_file(out / "small.txt") != "small") return "the files differ";
      {
        std::lock_guard l(waits->mu);
        for (auto d : waits->asked)
          if (d > std::chrono::seconds(300)) return "a wait longer than the longest";
      }
    }
    return failed;
  });
  if (!answer || *answer == "skip") GTEST_SKIP() << "needs a private mount namespace with a tmpfs and brennoak-probe";
  EXPECT_EQ(*answer, "");
}

// Many one-byte files on a small disk: their bytes fit, but each takes a whole block of the disk,
// and their blocks do not. The runner counts them as the disk stores them, so it waits in the
// room words, with the room they take, before a single file lands.
TEST(SmallDiskTest, ManyFilesWhoseBytesFitButWhoseBlocksDoNotAreRefusedBeforeAnythingLands) {
  constexpr std::uint64_t kFiles = 600;
  brennoak::testing::TempDir top;
  const fs::path small = top.path() / "small";
  fs::create_directories(small);
  auto answer = brennoak::testing::in_private_mount_namespace([&]() -> std::string {
    if (::mount("none", small.c_str(), "tmpfs", 0, "size=2m") != 0) return "skip";
    struct statvfs vfs {};
    if (::statvfs(small.c_str(), &vfs) != 0) return "statvfs";
    const std::uint64_t block = vfs.f_frsize;
    const std::uint64_t total = static_cast<std::uint64_t>(vfs.f_blocks) * block;
    const std::uint64_t left = static_cast<std::uint64_t>(vfs.f_bavail) * block - total / 10;
    if (kFiles > left || kFiles * block <= left) return "a disk whose blocks are not what this test needs";
    auto room = std::make_shared<SmallDiskRoom>(small);
    LoopbackParts env(room);
    for (std::uint64_t i = 0; i < kFiles; ++i) write_file(env.owned / ("notes-" + std::to_string(i / 100)) / ("n" + std::to_string(i)), "x");
    Owner owner(env.dir.path() / "owner-data", env.owned, env.dir.path() / "home");
    const fs::path out = small / "Notes";
    auto joined = join_into(env, owner, out);
    if (!joined) return joined.error();
    auto ticket = *joined;
    const auto id = ticket.vorle_id;
    insert_runner(*env.receivers, id, std::nullopt);
    env.rt->block_on(start_receivers(env.app, id, ticket, out, false));
    auto status = [&] { return receiver_status(*env.receivers, id); };
    if (!env.eventually([&] { return status().state == "waiting" || status().state == "up_to_date"; }, 60s))
      return "neither waiting nor done: " + status().state;
    const std::string words = "Not enough room on this computer: it needs up to " + size_words(kFiles * block) +
                              ", and " + size_words(left) +
                              " are left. It goes on when there is room, or leave something out with Choose what "
                              "to get\u2026 (in \u22ef).";
    std::string failed;
    if (status().message != words) failed = "not the room words: " + status().state + ": " + status().message.value_or("");
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      const auto name = e.path().filename().string();
      if (e.is_regular_file() && !name.starts_with(".brennoak-")) return failed + "; " + name + " landed";
    }
    return failed;
  });
  if (!answer || *answer == "skip") GTEST_SKIP() << "needs a private mount namespace with a tmpfs and brennoak-probe";
  EXPECT_EQ(*answer, "");
}

}  // namespace
}  // namespace brennoak::app::receiving

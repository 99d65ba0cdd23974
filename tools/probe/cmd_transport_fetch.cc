// brennoak-probe fetch-record / fetch-blob / send-report / report-seal / peer-answer: the
// receiver's side of the peer transport against a real or a scripted owner.
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/ed25519/ed25519.h"
#include "core/report/report.h"
#include "core/ticket/ticket.h"
#include "core/transport/peer/fake_owner/fake_owner.h"
#include "core/transport/peer/fetcher.h"
#include "core/transport/peer/mod.h"
#include "core/transport/peer/report_send.h"
#include "platform/encoding/hex.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "tools/probe/probe.h"

namespace {

namespace core = brennoak::core;
namespace tp = brennoak::core::transport::peer;
namespace net = brennoak::peer;
namespace enc = brennoak::encoding;
using brennoak::runtime::Task;
using json = nlohmann::json;

// Each usage text serves twice: the registration at the end of the code takes it, and the command
// prints it when its arguments do not fit.
constexpr const char* kFetchRecordUsage = "fetch-record TICKET";
constexpr const char* kFetchBlobUsage = "fetch-blob TICKET HASH FOLDER [--batch NAME] [--pace MS] [--stop]";
constexpr const char* kSendReportUsage = "send-report TICKET SEALED_HEX";
constexpr const char* kReportSealUsage = "report-seal VORLE_ID VORLE_KEY READER_KEY JSON";
constexpr const char* kPeerAnswerUsage = "peer-answer ALPN ANSWER... [--secret HEX64] [--bind ADDR:PORT]";

// Status is written only when null is returned, so a caller returns status at once on null and
// otherwise reuses the variable for the result of its own work. Logging is set up before the
// runtime is built, so a logging failure leaves no runtime behind.
std::unique_ptr<brennoak::runtime::Runtime> make_runtime(int& status) {
  if (auto r = brennoak::log::init(); !r) {
    status = probe::fail(r.error().message());
    return nullptr;
  }
  auto rt = brennoak::runtime::Runtime::build({.workers = 2, .thread_name = "probe", .blocking_threads = 2});
  if (!rt) {
    status = probe::fail(rt.error().message());
    return nullptr;
  }
  return std::move(*rt);
}

// A new secret key is generated on each call, so every run of a fetch or send command meets the
// owner under a different identity.
tp::EndpointOptions fresh_options() {
  tp::EndpointOptions o(net::SecretKey::generate());
  o.probe = tp::init_shared_probe();
  return o;
}

// The fetcher's whole life around one step; answers the exit status.
template <class Step>
Task<int> with_fetcher(brennoak::runtime::Runtime& rt, std::filesystem::path folder, bool keep, core::Ticket ticket,
                       Step step) {
  // Folder, ticket and step are taken by value, so the coroutine frame owns them across every
  // suspension; the runtime is only referenced and must outlive the task, which the callers ensure
  // by waiting in block_on. When this call fails there is no fetcher to close, so returning
  // straight away is right.
  auto fetcher = co_await tp::new_fetcher(rt, fresh_options(), std::move(folder));
  if (!fetcher) co_return probe::fail(fetcher.error().message());
  int status = 0;
  // A failed start does not return early: it only sets the status, so that the fetcher is still
  // closed below.
  auto conn = co_await tp::start_fetcher(*fetcher, ticket);
  if (!conn) {
    status = probe::fail(conn.error().message());
  } else {
    status = co_await step(*fetcher, *conn);
    // The connection is given up before the fetcher it came from is closed, whether or not the
    // step succeeded.
    tp::close_fetch_connection(std::move(*conn));
  }
  auto closed = co_await tp::close_fetcher(std::move(*fetcher), keep);
  // The first failure wins: a failing close changes the exit status only when everything before it
  // went well, so it never hides the error of the step.
  if (!closed && status == 0) status = probe::fail(closed.error().message());
  co_return status;
}

int fetch_record_command(std::span<const std::string> args) {
  if (args.size() != 1) return probe::usage(kFetchRecordUsage);
  auto ticket = core::parse_ticket(args[0]);
  if (!ticket) return probe::fail(ticket.error().message());
  int status = 0;
  auto rt = make_runtime(status);
  if (!rt) return status;
  // A writable array rather than a string literal, because mkdtemp replaces the six X characters
  // in place; from then on tmpl holds the real folder name.
  char tmpl[] = "/tmp/brennoak-fetch-record-XXXXXX";
  if (!::mkdtemp(tmpl)) return probe::fail(std::string("cannot make a temporary folder: ") + strerror(errno));
  // The step is itself a coroutine and reads its captures through the closure object, so that
  // object has to live until the step ends. with_fetcher holds its own copy and awaits it, which
  // gives that guarantee.
  auto step = [vorle = ticket->vorle_id](tp::Fetcher&, tp::FetchConnection& conn) -> Task<int> {
    auto record = co_await tp::fetch_record(conn, vorle);
    if (!record) co_return probe::fail(record.error().message());
    std::cout << enc::to_hex(core::encode_manifest_record(*record)) << std::endl;
    co_return 0;
  };
  status = rt->block_on(with_fetcher(*rt, tmpl, false, *ticket, step));
  std::error_code ec;
  // Runs after block_on, when the fetcher that used the folder is already closed. The error_code
  // form does not throw on a failed removal, and the result is ignored, so the fetch alone decides
  // the exit status.
  std::filesystem::remove_all(tmpl, ec);
  rt->shutdown();
  return status;
}

int fetch_blob_command(std::span<const std::string> args) {
  if (args.size() < 3) return probe::usage(kFetchBlobUsage);
  auto ticket = core::parse_ticket(args[0]);
  if (!ticket) return probe::fail(ticket.error().message());
  auto hash = brennoak::blobs::Hash::from_hex(args[1]);
  if (!hash) return probe::fail("not a hash: " + args[1]);
  std::optional<std::string> batch;
  std::chrono::milliseconds pace{0};
  bool stop = false;
  // Options start after the three fixed arguments. An option that lacks its value, such as a
  // trailing --batch, matches no branch that needs one and ends in the usage text.
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--batch" && i + 1 < args.size()) {
      batch = args[++i];
    } else if (args[i] == "--pace" && i + 1 < args.size()) {
      try {
        std::size_t used = 0;
        long long ms = std::stoll(args[i + 1], &used);
        // stoll stops at the first character it cannot use, so the count read is compared with the
        // whole length: "250ms" gives 250 with 3 of 5 characters used and is refused. Text without
        // a number, or one too large, throws and gets the same message.
        if (used != args[i + 1].size() || ms < 0) return probe::fail("not a pause in milliseconds: " + args[i + 1]);
        pace = std::chrono::milliseconds(ms);
      } catch (...) {
        return probe::fail("not a pause in milliseconds: " + args[i + 1]);
      }
      ++i;
    } else if (args[i] == "--stop") {
      stop = true;
    } else {
      return probe::usage(kFetchBlobUsage);
    }
  }
  int status = 0;
  auto rt = make_runtime(status);
  if (!rt) return status;
  auto step = [batch, hash = *hash, pace, stop](tp::Fetcher& f, tp::FetchConnection& conn) -> Task<int> {
    // A named batch is opened before the blob is asked for, and a failure to open it ends the step
    // without fetching.
    if (batch) {
      auto opened = co_await tp::open_batch(f.batches, *batch);
      if (!opened) co_return probe::fail(opened.error().message());
    }
    // Answers nullopt from the first call on when --stop is given, which takes precedence over
    // --pace; otherwise it answers the pause, zero unless --pace set one.
    tp::OnProgress on = [pace, stop](std::uint64_t) -> std::optional<std::chrono::milliseconds> {
      if (stop) return std::nullopt;
      return pace;
    };
    auto got = co_await tp::fetch_blob(conn, hash, std::move(on));
    if (!got) co_return probe::fail(got.error().message());
    std::cout << got->already_local << " " << got->received << std::endl;
    co_return 0;
  };
  // The folder is the caller's own, so keep is true and nothing is removed afterwards, unlike the
  // temporary folder of fetch-record.
  status = rt->block_on(with_fetcher(*rt, args[2], true, *ticket, step));
  rt->shutdown();
  return status;
}

int send_report_command(std::span<const std::string> args) {
  if (args.size() != 2) return probe::usage(kSendReportUsage);
  auto ticket = core::parse_ticket(args[0]);
  if (!ticket) return probe::fail(ticket.error().message());
  auto sealed = enc::from_hex(args[1]);
  if (!sealed) return probe::fail("not hex: the sealed report");
  int status = 0;
  auto rt = make_runtime(status);
  if (!rt) return status;
  // The lambda captures nothing and takes its data as parameters, so the coroutine frame owns the
  // ticket and the sealed bytes while it is suspended. The bytes are passed on as given; this
  // command checks only that they are hex.
  auto send = [](core::Ticket ticket, std::vector<std::uint8_t> sealed) -> Task<int> {
    auto options = fresh_options();
    auto endpoint = co_await tp::bind_endpoint({}, options);
    if (!endpoint) co_return probe::fail(endpoint.error().message());
    auto sent = co_await tp::send_report(*endpoint, ticket, sealed);
    // Closed before the result is looked at, so a failed send also closes the endpoint.
    co_await endpoint->close();
    if (!sent) co_return probe::fail(sent.error().message());
    co_return 0;
  };
  status = rt->block_on(send(*ticket, std::move(*sealed)));
  rt->shutdown();
  return status;
}

// The report in the JSON form of the owner probe's "opened" lines: counter, seq, state (a word,
// or an object with kind, percent and reason), percent, reason, everything, kind, name.
std::expected<core::Report, std::string> report_from_json(const json& j) {
  // Missing required fields and wrong JSON types throw, while unknown words come back as an error;
  // the caller handles both. Only counter and state are required.
  core::Report r;
  r.counter = j.at("counter").get<std::uint64_t>();
  r.seq = j.value("seq", std::uint64_t{0});
  json state = j.at("state");
  std::string word;
  json detail = j;
  if (state.is_object()) {
    word = state.at("kind").get<std::string>();
    // Percent and reason are read from the object that holds the state. With a downloading state
    // given as an object with percent 40 beside a top-level percent of 10, the report gets 40;
    // with the state as a plain word it gets 10. An object without percent gives 0, not the
    // top-level value.
    detail = state;
  } else {
    word = state.get<std::string>();
  }
  auto kind = core::state_from_word(word);
  if (!kind) return std::unexpected("unknown state: " + word);
  r.state.kind = *kind;
  if (*kind == core::ReportState::Kind::Downloading) r.state.percent = detail.value("percent", std::uint8_t{0});
  if (*kind == core::ReportState::Kind::Waiting) {
    auto reason = core::wait_reason_from_word(detail.value("reason", std::string("other")));
    if (!reason) return std::unexpected(std::string("unknown waiting reason"));
    r.state.reason = *reason;
  }
  r.everything = j.value("everything", true);
  // This kind is the top-level one and names the computer; the kind inside a state object is the
  // state word read earlier.
  auto computer = core::computer_kind_from_word(j.value("kind", std::string("linux")));
  if (!computer) return std::unexpected(std::string("unknown computer kind"));
  r.kind = *computer;
  // A null name counts the same as an absent one and leaves the field unset.
  if (j.contains("name") && !j.at("name").is_null()) r.name = j.at("name").get<std::string>();
  return r;
}

int report_seal_command(std::span<const std::string> args) {
  if (args.size() != 4) return probe::usage(kReportSealUsage);
  auto vorle = core::VorleId::from_hex(args[0]);
  if (!vorle) return probe::fail("not a vorle id: " + args[0]);
  // Keys are never echoed: a bad one is only called bad.
  auto vorle_key = enc::from_hex_array<32>(args[1]);
  if (!vorle_key) return probe::fail("the vorle key is not 64 hex digits");
  auto reader_seed = enc::from_hex_array<32>(args[2]);
  if (!reader_seed) return probe::fail("the reader key is not 64 hex digits");
  // Starts as an empty error only so that it can be declared outside the try block; it is replaced
  // by the parsed result, or the catch returns.
  std::expected<core::Report, std::string> report = std::unexpected(std::string());
  try {
    report = report_from_json(json::parse(args[3]));
  } catch (const std::exception& e) {
    return probe::fail(std::string("bad report JSON: ") + e.what());
  }
  if (!report) return probe::fail("bad report JSON: " + report.error());
  auto reader = core::SigningKey::from_seed(*reader_seed);
  ::explicit_bzero(reader_seed->data(), reader_seed->size());
  auto sealed = core::seal_report(*report, reader, *vorle, *vorle_key);
  ::explicit_bzero(vorle_key->data(), vorle_key->size());
  if (!sealed) return probe::fail(sealed.error().message());
  std::cout << enc::to_hex(*sealed) << std::endl;
  return 0;
}

// Input is read only to notice its end, and its content is dropped. An interrupted read is tried
// again; any other read error counts as the end.
void wait_for_end_of_input() {
  char buf[256];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return;
    if (n < 0 && errno != EINTR) return;
  }
}

int peer_answer_command(std::span<const std::string> args) {
  if (args.size() < 2) return probe::usage(kPeerAnswerUsage);
  core::fake_owner::FakeOwnerOptions o;
  o.alpn = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--secret" && i + 1 < args.size()) {
      auto seed = enc::from_hex_array<32>(args[++i]);
      if (!seed) return probe::fail("the secret is not 64 hex digits");
      o.secret.emplace(*seed);
      ::explicit_bzero(seed->data(), seed->size());
    } else if (args[i] == "--bind" && i + 1 < args.size()) {
      auto at = core::fake_owner::parse_socket_addr(args[++i]);
      if (!at) return probe::fail("not a socket address: " + args[i]);
      o.bind = *at;
    } else {
      // Whatever is not a complete option is taken as an answer, so answers and options may be
      // mixed and answers keep their order. A mistyped option is therefore reported as not being
      // an answer.
      auto answer = core::fake_owner::parse_fake_answer(args[i]);
      if (!answer) return probe::fail("not an answer: " + args[i]);
      o.answers.push_back(std::move(*answer));
    }
  }
  // The count check at the top is not enough: an ALPN followed by just --bind and its value makes
  // three arguments but no answer.
  if (o.answers.empty()) return probe::usage(kPeerAnswerUsage);
  int status = 0;
  auto rt = make_runtime(status);
  if (!rt) return status;
  // Static, so the callback can use it without a capture and it outlasts the owner. It keeps lines
  // from the callback and the address line below from mixing.
  static std::mutex out_mutex;
  o.on_line = [](const std::string& line) {
    std::lock_guard g(out_mutex);
    std::cout << line << std::endl;
  };
  auto owner = core::fake_owner::FakeOwner::start(*rt, std::move(o));
  if (!owner) {
    rt->shutdown();
    return probe::fail(owner.error());
  }
  {
    // The inner block frees the lock before the wait for input; held any longer, it would block
    // every line the callback wants to print.
    std::lock_guard g(out_mutex);
    std::cout << owner->node_id().to_hex() << " " << core::fake_owner::socket_addr_text(owner->address())
              << std::endl;
  }
  wait_for_end_of_input();
  // The owner is closed while the runtime can still run its task, and only then is the runtime
  // shut down.
  rt->block_on(owner->close());
  rt->shutdown();
  return 0;
}

// These objects register the commands while the program initialises its statics. The usage texts
// are compile-time constants, so they are ready by then.
probe::Registration fetch_record_registration{"fetch-record", kFetchRecordUsage, fetch_record_command};
probe::Registration fetch_blob_registration{"fetch-blob", kFetchBlobUsage, fetch_blob_command};
probe::Registration send_report_registration{"send-report", kSendReportUsage, send_report_command};
probe::Registration report_seal_registration{"report-seal", kReportSealUsage, report_seal_command};
probe::Registration peer_answer_registration{"peer-answer", kPeerAnswerUsage, peer_answer_command};

}  // namespace

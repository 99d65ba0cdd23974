// The readers of an own vorle: their reports kept as they arrive, and the page's list of them.
#include <cctype>

#include "app/serving/serving.h"
#include "app/state/state.h"
#include "app/windows/windows.h"
#include "app/words/words.h"
#include "core/shown_text/shown_text.h"
#include "platform/encoding/hex.h"

namespace brennoak::app::serving {

namespace {

// 90 * 24 * 3,600 * 1,000 milliseconds, more than 32 bits can hold.
constexpr std::uint64_t kNinetyDaysMs = 7'776'000'000ULL;

const char* kind_word(core::ComputerKind kind) {
  switch (kind) {
    case core::ComputerKind::Macos: return "macos";
    case core::ComputerKind::Windows: return "windows";
    case core::ComputerKind::Linux: return "linux";
    default: return "other";
  }
}

const char* reason_word(core::WaitReason reason) {
  switch (reason) {
    case core::WaitReason::SenderAway: return "sender_away";
    case core::WaitReason::NoRoom: return "no_room";
    case core::WaitReason::FolderMissing: return "folder_missing";
    default: return "other";
  }
}

// Reads 64 hex digits of either case as 32 bytes, the high digit first: "1f" gives 1 * 16 + 15 =
// 31. The length is tested first, which keeps each index up to text[63] in range; another length
// or character gives nullopt.
std::optional<core::store::ReaderId> parse_reader(const std::string& text) {
  if (text.size() != 64) return std::nullopt;
  core::store::ReaderId id{};
  for (std::size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (std::size_t k = 0; k < 2; ++k) {
      char c = text[2 * i + k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      v = v * 16 + d;
    }
    id[i] = static_cast<std::uint8_t>(v);
  }
  return id;
}

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time
  // that ages the lines out; 0 is returned instead.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<core::VorleId, std::string> vorle_of(const nlohmann::ordered_json& args) {
  if (!args.is_object() || !args.contains("vorleId") || !args["vorleId"].is_string()) {
    return std::unexpected(std::string("not a vorle id"));
  }
  return windows::parse_vorle_id(args["vorleId"].get<std::string>());
}

}  // namespace

std::string readers_error_words(const AppError& error) {
  return words::window_text_for_error(error);
}

// Runs until the report keeper ends. The callback it is given emits readers-changed for this vorle
// and holds app by plain pointer, so app must outlive this task. The queue lives in this
// coroutine's frame and so lasts as long as the await.
runtime::Task<void> keep_reports(runtime::Receiver<core::share::SealedReport> queue,
                                 std::shared_ptr<core::store::StateStore> store, core::VorleId id,
                                 std::array<std::uint8_t, 32> vorle_key, shell::App& app,
                                 std::shared_ptr<const core::share::Clock> clock) {
  shell::App* a = &app;
  std::function<void()> stored = [a, id] {
    a->emit("readers-changed", nlohmann::ordered_json{{"vorle_id", id.to_hex()}});
  };
  auto keep = core::share::keep_reader_reports(queue, app.runtime().blocking_pool(),
                                               std::move(store), std::move(clock), id, vorle_key,
                                               std::move(stored));
  co_await std::move(keep);
}

// Builds the page's list for one vorle. What a line "has" comes from the reader's state or, when
// that is not downloading, waiting or paused, from comparing its seq with the latest record. One
// value of now serves both the store's query and the age test here.
std::expected<nlohmann::ordered_json, AppError> readers_rows(core::store::StateStore& store,
                                                     const core::VorleId& id,
                                                     std::uint64_t now) {
  auto row = store.owned_vorle(id);
  if (!row) return std::unexpected(AppError::from(row.error()));
  std::optional<std::pair<std::uint64_t, bool>> base;  // seq, partial
  // The base stays empty for a vorle the store does not own or that has no record yet; lines that
  // depend on it then come out as "older".
  if (*row && (*row)->latest_record) {
    base = std::make_pair((*row)->latest_record->record.seq, (*row)->latest_partial);
  }
  auto lines = store.reader_reports(id, now);
  if (!lines) return std::unexpected(AppError::from(lines.error()));
  // The store answers the visible lines newest first; the 90 days are held here too.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  using Kind = core::ReportState::Kind;
  for (const auto& line : *lines) {
    if (line.state.kind == Kind::Forgotten) continue;
    // The first comparison is needed because the subtraction is unsigned: a line received later
    // than now would otherwise look enormously old. Such a line is kept, and so is one of exactly
    // 90 days.
    if (now > line.received_ms && now - line.received_ms > kNinetyDaysMs) continue;
    nlohmann::ordered_json r;
    r["reader"] = encoding::to_hex(line.reader_id);
    r["kind"] = kind_word(line.kind);
    if (line.name) {
      r["name"] = core::shown_text(*line.name);
    } else {
      r["name"] = nullptr;
    }
    std::string has;
    bool everything = line.everything;
    switch (line.state.kind) {
      case Kind::Downloading: has = "downloading"; break;
      case Kind::Waiting: has = "waiting"; break;
      case Kind::Paused: has = "paused"; break;
      default:
        // With a complete base of seq 8, a line at seq 7 is "older", and one at 8 is "all" or
        // "what_it_chose" by its everything flag. With a partial base the same seq gives "so_far",
        // whatever that flag says.
        if (!base || line.seq != base->first) {
          has = "older";
        } else if (base->second) {
          has = "so_far";
        } else if (line.everything) {
          has = "all";
          everything = true;
        } else {
          has = "what_it_chose";
        }
    }
    r["has"] = has;
    r["everything"] = everything;
    // Percent and reason are null outside their own state rather than left out, so that each row
    // has the same nine keys.
    if (has == "downloading") {
      r["percent"] = static_cast<unsigned>(line.state.percent);
    } else {
      r["percent"] = nullptr;
    }
    if (has == "waiting") {
      r["reason"] = reason_word(line.state.reason);
    } else {
      r["reason"] = nullptr;
    }
    r["first_ms"] = line.first_ms;
    r["received_ms"] = line.received_ms;
    out.push_back(std::move(r));
  }
  return out;
}

runtime::Task<std::expected<nlohmann::ordered_json, std::string>> readers_command(
    shell::App& app, const nlohmann::ordered_json& args) {
  auto id = vorle_of(args);
  if (!id) co_return std::unexpected(id.error());
  auto store = app.state<state::AppState>().store;
  core::VorleId vorle = *id;
  // The job shares ownership of the store, which therefore stays alive while it runs on the
  // blocking pool.
  auto job = [store, vorle] { return readers_rows(*store, vorle, now_ms()); };
  auto r = co_await runtime::spawn_blocking(app.runtime(), std::move(job));
  // There are two layers of result: r fails when the job could not be run, *r when the store gave
  // an error. Both reach the page as words.
  if (!r) co_return std::unexpected(readers_error_words(AppError(r.error().message())));
  if (!*r) co_return std::unexpected(readers_error_words(r->error()));
  co_return std::move(**r);
}

runtime::Task<std::expected<nlohmann::ordered_json, std::string>> remove_readers_command(
    shell::App& app, const nlohmann::ordered_json& args) {
  auto id = vorle_of(args);
  if (!id) co_return std::unexpected(id.error());
  std::optional<core::store::ReaderId> reader;
  // No reader, or null, means all of them. A malformed one must therefore end the command here:
  // passed on as an empty reader, it would hide every line of the vorle.
  if (args.contains("reader") && !args["reader"].is_null()) {
    if (!args["reader"].is_string()) co_return std::unexpected(std::string(kLineGone));
    reader = parse_reader(args["reader"].get<std::string>());
    if (!reader) co_return std::unexpected(std::string(kLineGone));
  }
  auto store = app.state<state::AppState>().store;
  core::VorleId vorle = *id;
  auto job = [store, vorle, reader]() -> std::expected<void, AppError> {
    auto r = reader ? store->hide_reader(vorle, *reader) : store->hide_all_readers(vorle);
    if (!r) return std::unexpected(AppError::from(r.error()));
    return {};
  };
  auto r = co_await runtime::spawn_blocking(app.runtime(), std::move(job));
  if (!r) co_return std::unexpected(readers_error_words(AppError(r.error().message())));
  if (!*r) co_return std::unexpected(readers_error_words(r->error()));
  // Sent after the store has hidden the lines, so a window that loads the list again on this event
  // no longer finds them.
  app.emit("readers-changed", nlohmann::ordered_json{{"vorle_id", vorle.to_hex()}});
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace brennoak::app::serving

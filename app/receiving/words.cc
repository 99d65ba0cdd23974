/*
 * Turns the failures, waits and sizes of a receiving download into sentences for the window, and
 * folds each download event into the shared Receivers tables. For a failure, receiving_error_words
 * first asks for the application's fixed words, then tries its own branches, which lean on
 * lock_error_words, problem_words and as_sentence. For an event, status_words works under the
 * context's mutex: counters first, then the report cell, the saved lines or listing, and the
 * status entry. It ends by telling the window at once or by arming a timer that leads to
 * emit_trailing. Later steps use the sum the counters give, so that order matters.
 */
#include "app/receiving/words.h"
#include "app/receiving/commands.h"
#include "app/receiving/jobs.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/words/words.h"
#include "core/shown_text/shown_text.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"

namespace brennoak::app::receiving {

namespace {
constexpr const char* kWordsTarget = "brennoak_app::receiving::words";
constexpr const char* kFolderOrFile = "Something on this computer failed (a folder or a file). Try again.";

// Callers round first, so std::round's half away from zero decides: 2,500 bytes gives "3 KB",
// where "%.0f" alone would take 2.5 to the even 2.
std::string whole(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}
}  // namespace

std::string size_words(std::uint64_t n) {
  double v = static_cast<double>(n);
  // Zero fails n >= 1 and falls to the next branch, giving "0 MB". The minimum of 1 keeps 1 to 499
  // bytes from reading "0 KB". The unit is chosen before rounding, so 999,999 bytes reads "1000
  // KB".
  if (n >= 1 && n <= 999'999) return whole(std::max(std::round(v / 1000.0), 1.0)) + " KB";
  if (n < 1'000'000'000) return whole(std::round(v / 1'000'000.0)) + " MB";
  double x = v / 1'000'000'000.0;
  // A whole quotient drops its decimal: 2,000,000,000 gives "2 GB". 1,040,000,000 is not whole, so
  // it rounds to 1.0 and keeps it: "1.0 GB".
  if (x == std::floor(x)) return whole(x) + " GB";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", std::round(x * 10.0) / 10.0);
  return std::string(buf) + " GB";
}

std::string waiting_words(const core::download::WaitReason& reason) {
  namespace wr = core::download::wait_reason;
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, wr::SenderAway>) {
          return "The sender's computer is off, or Brennoak is not open there. It goes on by itself "
                 "when they are back.";
        } else if constexpr (std::is_same_v<R, wr::NoLongerShared>) {
          return "The sender no longer shares this vorle with this sharing link. If they gave it a "
                 "new one, add that one.";
        } else if constexpr (std::is_same_v<R, wr::NoRoom>) {
          return "Not enough room on this computer: it needs up to " + size_words(r.needed) +
                 ", and " + size_words(r.left) +
                 " are left. It goes on when there is room, or leave something out with Choose "
                 "what to get… (in ⋯).";
        } else if constexpr (std::is_same_v<R, wr::DiskFull>) {
          return "The disk it is saved to is full. It goes on when there is room.";
        } else if constexpr (std::is_same_v<R, wr::FolderMissing>) {
          return "Its folder is not there (is its disk unplugged?). It goes on when it is back.";
        } else if constexpr (std::is_same_v<R, wr::KeepsChanging>) {
          return "The sender's vorle keeps changing while it comes; trying again in a moment.";
        } else if constexpr (std::is_same_v<R, wr::Damaged>) {
          return "What came from the sender was damaged; trying again in a few minutes.";
        } else if constexpr (std::is_same_v<R, wr::CannotSave>) {
          return "This version of the vorle cannot be saved in this folder (" + r.text +
                 "). It goes on when the sender or the folder changes.";
        } else {
          // Catch-all for the remaining reasons. A new reason type without a text member stops the
          // build here; one that has it gets this sentence until it has a branch of its own.
          return "Something on this computer failed (" + r.text + "); trying again in a moment.";
        }
      },
      reason);
}

std::string problem_words(const core::DownloadError& error) {
  namespace de = core::download_error;
  using K = core::ManifestRecordError::Kind;
  if (auto* r = error.get<de::RecordRejected>()) {
    // Every path through the switch returns, so a rejected record never reaches the tests below.
    // Only the four kinds about age or disagreement blame an older version; a kind added later
    // would get the default sentence.
    switch (r->error.kind) {
      case K::OlderThanTicket:
      case K::DiffersFromTicket:
      case K::DiffersFromAccepted:
      case K::NotNewerThanAccepted:
        return "This vorle went back to an older version, which Brennoak does not take. Ask the "
               "sender for a new sharing link.";
      default:
        return "What came does not belong to this sharing link. Ask the sender for a new one.";
    }
  }
  if (auto* w = error.get<de::RefusedToWrite>()) {
    return "“" + core::shown_text(w->path) +
           "” cannot be saved in this folder: a shortcut to another place is in its way. Move the "
           "shortcut out of the folder, then use Try again.";
  }
  if (error.is<core::ManifestError>() || error.is<core::BlobError>()) {
    return "What came from the sender could not be read. Use Try again; if it goes on, ask the "
           "sender for a new sharing link.";
  }
  if (error.is<de::ReceivedByApp>() || error.is<de::BeingForgotten>()) {
    return "Another Brennoak program on this computer has this vorle. Close it, then use Try again.";
  }
  if (error.is<de::Io>()) return "Saving it on this computer failed. Use Try again.";
  // What is left, such as a cancelled download or a transport error, gets one general sentence, so
  // the log line is where its own message is kept.
  log::warn(kWordsTarget, "a received vorle stopped", {log::field("error", error.message())});
  return "It stopped. Use Try again.";
}

std::string as_sentence(const std::string& text) {
  if (text.empty()) return text;
  // The first character's length in UTF-8.
  auto lead = static_cast<unsigned char>(text[0]);
  // The lead byte's high bits give the length: "é" starts with 0xC3, and 0xC3 >> 5 is 6, so 2
  // bytes.
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : 4;
  // A text cut off inside its first character is shorter than the lead byte promises; without this
  // limit, substr(len) below would throw.
  len = std::min(len, text.size());
  icu::UnicodeString first = icu::UnicodeString::fromUTF8(text.substr(0, len));
  // The root locale keeps the result independent of the user's language (Turkish would turn "i"
  // into a dotted capital). The mapping can change the length, "ß" to "SS", so the sentence is
  // built anew instead of overwritten in place.
  first.toUpper(icu::Locale::getRoot());
  std::string out;
  first.toUTF8String(out);
  out += text.substr(len);
  char last = out.back();
  if (last != '.' && last != '!' && last != '?') out += '.';
  return out;
}

std::string lock_error_words(const core::LockError& error) {
  // A lock held by another program returns without a log entry. The other failures share one
  // sentence, so their own message goes to the log.
  if (error.is<core::LockError::DownloadInUse>()) return kOtherProgramWords;
  log::warn("brennoak_app::receiving", "a received vorle's lock",
            {log::field("error", error.message())});
  return kReserveWords;
}

std::string ReceivingError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, std::error_code>) {
          return e.message();
        } else if constexpr (std::is_same_v<E, FolderFailure> || std::is_same_v<E, TextFailure>) {
          return e.text;
        } else {
          // Alternatives not named above must offer message(); a new type in Value without it
          // fails to compile here.
          return std::string(e.message());
        }
      },
      value_);
}

std::string ReceivingError::chain_text() const {
  if (auto* a = get<AppError>()) return a->chain_text();
  std::string out = message();
  std::optional<std::string> cause;
  std::visit(
      [&](const auto& e) {
        // Types without cause() skip this at compile time. One whose cause() returns something
        // other than an optional string is passed over as well, so its cause would not be shown.
        if constexpr (requires { e.cause(); }) {
          using C = std::decay_t<decltype(e.cause())>;
          if constexpr (std::is_same_v<C, std::optional<std::string>>) cause = e.cause();
        }
      },
      value_);
  if (cause && !cause->empty()) out += ": " + *cause;
  return out;
}

namespace {
// The application's fixed words for a keyring or own-records failure, if this is one.
std::optional<AppError> as_app_error(const ReceivingError& error) {
  if (auto* a = error.get<AppError>()) return *a;
  if (auto* k = error.get<core::KeyError>()) return AppError::from(*k);
  if (auto* j = error.get<core::received::JoinError>()) return AppError::from(*j);
  if (auto* s = error.get<core::store::StoreError>()) return AppError::from(*s);
  if (auto* s = error.get<core::SecretStoreError>()) return AppError::from(*s);
  // A store failure can sit inside a download or lock error, so these two are opened one level.
  // Their other kinds give nullopt and are left to the caller's own branches.
  if (auto* d = error.get<core::DownloadError>()) {
    if (auto* s = d->get<core::store::StoreError>()) return AppError::from(*s);
  }
  if (auto* l = error.get<core::LockError>()) {
    if (auto* s = l->get<core::LockError::Store>()) return AppError::from(s->error);
  }
  return std::nullopt;
}
}  // namespace

std::string receiving_error_words(const ReceivingError& error) {
  if (auto app = as_app_error(error)) {
    // The fixed words may have nothing for this error; then the branches below choose.
    if (auto w = words::say_in_words(*app)) return *w;
  }
  log::warn(kWordsTarget, "told in the window in words", {log::field("error", error.chain_text())});
  if (auto* k = error.get<core::KeyError>()) {
    if (k->is<core::KeyError::NoHome>() || k->is<core::KeyError::Io>()) return kFolderOrFile;
    if (auto* l = k->get<core::KeyError::Lock>()) return lock_error_words(l->error);
    return as_sentence(k->message());
  }
  if (auto* d = error.get<core::DownloadError>()) {
    // Must come before problem_words, which answers the same error with the sentence about another
    // Brennoak program.
    if (d->is<core::download_error::BeingForgotten>()) return kStillForgotten;
    return problem_words(*d);
  }
  if (auto* l = error.get<core::LockError>()) return lock_error_words(*l);
  if (auto* j = error.get<core::received::JoinError>()) {
    if (auto* l = j->get<core::LockError>()) return lock_error_words(*l);
    if (j->is<core::receive_error::Io>()) return kFolderOrFile;
    return as_sentence(j->message());
  }
  if (auto* f = error.get<FolderFailure>()) return as_sentence(core::shown_text(f->text));
  if (error.get<std::error_code>()) return kFolderOrFile;
  // Reached by text failures, lost blocking jobs, and errors for which the fixed words had no
  // sentence.
  return as_sentence(error.message());
}

SavedLines saved_lines_summary(const std::vector<SavedLine>& lines) {
  SavedLines out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Counted before the limit is tested, so the total includes files of lines that are not shown:
    // 250 lines of 2 files give 500 files, 200 lines and more = 50.
    out.files = sat_add(out.files, lines[i].files);
    if (i < kShownSavedLines) {
      out.lines.push_back(
          {core::shown_text(lines[i].path), core::shown_text(lines[i].saved_as), lines[i].files});
    }
  }
  out.more = lines.size() > kShownSavedLines ? lines.size() - kShownSavedLines : 0;
  return out;
}

// ---- the sink ----

std::uint64_t wall_ms_of(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A time before the epoch is negative and would wrap to a huge unsigned number, so it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

SinkClocks system_sink_clocks(runtime::Runtime& rt) {
  SinkClocks c;
  c.monotonic = [] { return std::chrono::steady_clock::now(); };
  c.wall_ms = [] { return wall_ms_of(std::chrono::system_clock::now()); };
  c.later = [&rt](std::chrono::steady_clock::duration delay, std::function<void()> f) {
    // The delay and callback are passed as parameters because a coroutine keeps copies of those in
    // its frame, while captures would die with this temporary lambda. The runtime is held by
    // reference and must outlive these clocks.
    rt.spawn([](std::chrono::steady_clock::duration delay, std::function<void()> f) -> runtime::Task<void> {
      if (co_await runtime::sleep_for(delay)) f();
    }(delay, std::move(f)));
  };
  return c;
}

namespace {
void emit_trailing(const std::weak_ptr<SinkContext>& weak) {
  auto x = weak.lock();
  // The timer holds only a weak pointer, so a sink that is gone by now is not kept alive and sends
  // nothing.
  if (!x) return;
  {
    std::lock_guard lock(x->mu);
    if (!x->trailing) return;  // an update went out meanwhile
    x->trailing = false;
    // The trailing update counts as an emit, so it starts a new gap.
    x->last_emit = x->clocks.monotonic();
  }
  emit_received_changed(*x->app);
}
}  // namespace

void status_words(const std::shared_ptr<SinkContext>& context,
                  const core::download::ReceiveEvent& event) {
  namespace st = core::download::step;
  using core::download::Step;
  auto& x = *context;
  // Held until just before the final emit, through receiving_now and the clocks too. Neither may
  // call back into this sink on the same thread, since the mutex is not recursive.
  std::unique_lock lock(x.mu);
  std::uint64_t now_ms = x.clocks.wall_ms();
  const Step* s = std::get_if<Step>(&event);

  // Counters.
  if (s) {
    if (std::holds_alternative<st::RoundBegins>(*s)) {
      x.a = x.b = x.c = x.d = 0;
    } else if (auto* e = std::get_if<st::BatchBegins>(s)) {
      x.b = e->bytes, x.c = e->present, x.d = 0;
    } else if (auto* e = std::get_if<st::BatchProgress>(s)) {
      // Assigned, not added: fetched is the running figure for the current batch.
      x.d = e->fetched;
    } else if (auto* e = std::get_if<st::BatchDone>(s)) {
      x.a = sat_add(x.a, e->bytes);
      x.b = x.c = x.d = 0;
    } else if (auto* e = std::get_if<st::BytesDone>(s)) {
      x.a = sat_add(x.a, e->bytes);
    }
  }
  // Finished bytes plus the current batch, capped at the batch's size. With a batch of 600, 100
  // present and 200 fetched, this is 0 + min(600, 300) = 300.
  std::uint64_t so_far = sat_add(x.a, std::min(x.b, sat_add(x.c, x.d)));

  // The owner's report cell.
  auto* round = s ? std::get_if<st::RoundBegins>(s) : nullptr;
  if (x.cell) {
    // The status entry is updated further down, so at the start of a round it still has the
    // previous total; the new one is taken from the event.
    std::uint64_t total = round ? round->bytes : receiver_status(*x.receivers, x.id).total;
    core::download::note_progress(*x.cell, event, std::min(total, so_far), total);
  }

  // Side tables.
  if (round) {
    std::lock_guard g(x.receivers->saved_lines_mu);
    x.receivers->saved_lines[x.id].clear();
  } else if (auto* e = s ? std::get_if<st::SavedElsewhere>(s) : nullptr) {
    std::lock_guard g(x.receivers->saved_lines_mu);
    x.receivers->saved_lines[x.id].push_back({e->path, e->saved_as, e->files});
  } else if (auto* e = s ? std::get_if<st::ListingReceived>(s) : nullptr) {
    if (e->listing) {
      std::lock_guard g(x.receivers->listings_mu);
      auto& stored = x.receivers->listings[x.id];
      // An equal listing leaves the stored pointer alone, so holders of it see a new object only
      // when the content differs.
      if (!stored || !(*stored == *e->listing)) stored = e->listing;
    }
  }

  // Status.
  bool may_hold = false;
  bool now_receiving = false;
  {
    std::lock_guard g(x.receivers->status_mu);
    auto& status = x.receivers->status[x.id];
    if (s) {
      if (auto* e = std::get_if<st::LocalNetworkNotice>(s)) {
        status.local_network_declined = e->declined;
      } else if (round) {
        // Replacing the whole entry also clears the message and waiting time of an earlier wait.
        status = ReceiverStatus{"downloading", std::nullopt, 0, round->bytes};
      } else if (std::holds_alternative<st::NewerVersion>(*s)) {
        // Only the state changes; message, since_ms and the counts stay until the next
        // replacement.
        status.state = "getting_more";
      } else if (std::holds_alternative<st::BatchBegins>(*s) ||
                 std::holds_alternative<st::BatchProgress>(*s) ||
                 std::holds_alternative<st::BatchDone>(*s) ||
                 std::holds_alternative<st::BytesDone>(*s)) {
        status.done = std::min(status.total, so_far);
        may_hold = true;
      } else {
        may_hold = true;
      }
    } else if (std::holds_alternative<core::download::UpToDate>(event)) {
      status = ReceiverStatus{"up_to_date"};
    } else {
      auto& w = std::get<core::download::Waiting>(event);
      // Waits that follow each other keep the first start time, even if the reason changes. After
      // any other state the time starts again.
      auto since = status.state == "waiting" && status.since_ms ? status.since_ms : now_ms;
      status = ReceiverStatus{"waiting", waiting_words(w.reason), 0, 0, since};
    }
    now_receiving = status.state == "downloading" || status.state == "getting_more";
  }
  if (x.receiving_now) x.receiving_now(now_receiving);

  // The window: mere progress at most every 250 ms, the last held-back one after the gap.
  auto mono = x.clocks.monotonic();
  // Without an earlier emit nothing is held. A monotonic reading behind the last emit counts as
  // inside the gap, as the subtraction would otherwise be negative.
  if (may_hold && x.last_emit &&
      (mono < *x.last_emit || mono - *x.last_emit < kProgressGap)) {
    // One pending timer is enough, because the window is only told that something changed. The
    // timer must not run its callback inside later(): emit_trailing takes the mutex held here.
    if (!x.trailing && x.clocks.later) {
      x.trailing = true;
      // An event 100 ms after the last emit waits the remaining 150 ms; if the clock stepped back,
      // it waits the full gap.
      auto delay = mono < *x.last_emit ? std::chrono::steady_clock::duration(kProgressGap)
                                       : *x.last_emit + kProgressGap - mono;
      std::weak_ptr<SinkContext> weak = context;
      x.clocks.later(delay, [weak] { emit_trailing(weak); });
    }
    return;
  }
  // Disarms a pending timer: emit_trailing finds the flag down and sends nothing.
  x.trailing = false;
  x.last_emit = mono;
  // Released first so that whatever the emit sets off can enter the sink again without blocking on
  // this mutex.
  lock.unlock();
  emit_received_changed(*x.app);
}

}  // namespace brennoak::app::receiving

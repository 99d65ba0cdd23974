/*
 * Collects garbage in a blob store by mark and sweep. gc_loop() sleeps for the interval, lets an
 * optional callback protect hashes or call the run off, and then calls gc_run(). The mark producer
 * puts the hashes of tags, temp tags and the children of hash sequences into the LiveSet; the
 * sweep producer asks the store to delete blobs that are neither in that set nor partial. Both
 * work on the caller's set, so the mark must have ended without failure before the sweep starts. A
 * failure ends the run, and a failed run ends the loop.
 */
#include "blobs/store/gc/gc.h"

#include <asio/detached.hpp>

#include "blobs/api/tags.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"

namespace brennoak::blobs::store::gc {

namespace {

using api::RequestError;
using runtime::Task;

constexpr std::string_view kTarget = "blobs::store::gc";

GcProgressItem note(std::string text) { return GcProgressItem(GcNote{std::move(text)}); }
GcProgressItem failure(RequestError e) { return GcProgressItem(GcFailure{std::move(e)}); }

std::string full(const ChainError& e) { return display_alternate(e); }

// Logs one item the way a run does; a failure comes back for the run to end with.
std::optional<RequestError> handle_item(const GcProgressItem& item, std::string_view phase) {
  if (auto* n = std::get_if<GcNote>(&item)) {
    log::debug(kTarget, n->text);
    return std::nullopt;
  }
  if (auto* w = std::get_if<GcWarning>(&item)) {
    log::warn(kTarget,
              w->text + ": " + (w->error ? "Some(" + full(*w->error) + ")" : std::string("None")));
    return std::nullopt;
  }
  const auto& f = std::get<GcFailure>(item);
  log::error(kTarget, "error during gc " + std::string(phase) + ": " + full(f.error));
  return f.error;
}

}  // namespace

std::string short_duration(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and gives "0ns". Seconds are the largest unit, so five
  // minutes become "300s".
  auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
  auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac) {
      std::string f = std::to_string(frac);
      // Puts back the leading zeros that to_string drops: 1'050'000 ns has whole 1 and fraction
      // 50000, padded to 050000 and then trimmed to "1.05ms". The fraction is below 10^digits, so
      // the subtraction cannot wrap.
      f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

// ---- Mark ----

MarkProducer gc_mark(api::Store store, LiveSet& live) {
  return MarkProducer(std::move(store), live);
}

// Each call goes on from phase_ and loops until it has an item to hand out. loaded_ and at_ keep
// the place in the current list between calls. A failed listing sets the phase to Finished first,
// so the call after it ends the stream.
Task<std::optional<GcProgressItem>> MarkProducer::next() {
  for (;;) {
    switch (phase_) {
      case Phase::Start:
        phase_ = Phase::Tags;
        co_return note("traversing tags");
      case Phase::Tags: {
        if (!loaded_) {
          api::ListTagsRequest all{true, true, std::nullopt, std::nullopt};
          auto listed = co_await api::list_tags(store_, std::move(all));
          if (!listed) {
            phase_ = Phase::Finished;
            co_return failure(listed.error());
          }
          tags_ = std::move(*listed);
          loaded_ = true;
          at_ = 0;
        }
        if (at_ < tags_.size()) {
          auto& tag = tags_[at_++];
          if (!tag) {
            phase_ = Phase::Finished;
            co_return failure(RequestError::inner(tag.error()));
          }
          HashAndFormat value{tag->hash, tag->format};
          // Hash and format together decide what is a duplicate, so one hash can be a root in both
          // formats. The note below is given for duplicates too.
          if (roots_.insert(value).second) root_order_.push_back(value);
          co_return note("adding root " + tag->name.debug() + " " + debug_string(value));
        }
        tags_.clear();
        loaded_ = false;
        phase_ = Phase::TempNote;
        break;
      }
      case Phase::TempNote:
        phase_ = Phase::TempTags;
        co_return note("traversing temp roots");
      case Phase::TempTags: {
        if (!loaded_) {
          auto listed = co_await api::list_temp_tags(store_);
          if (!listed) {
            phase_ = Phase::Finished;
            co_return failure(RequestError::rpc(listed.error()));
          }
          temp_ = std::move(*listed);
          loaded_ = true;
          at_ = 0;
        }
        if (at_ < temp_.size()) {
          HashAndFormat value = temp_[at_++];
          if (roots_.insert(value).second) root_order_.push_back(value);
          co_return note("adding temp root " + debug_string(value));
        }
        temp_.clear();
        // at_ now becomes the index into root_order_. Left at 3 after three temp tags, it would
        // skip the first three roots, and the sweep could delete their blobs.
        at_ = 0;
        phase_ = Phase::Roots;
        break;
      }
      case Phase::Roots: {
        if (walking_) {
          auto item = co_await walking_->next();
          if (!item) {
            walking_.reset();
            break;
          }
          if (auto* child = std::get_if<std::pair<std::uint64_t, Hash>>(&*item)) {
            // A child is only marked: a hash sequence inside another is not walked unless it is a
            // root itself. The break leaves the switch, and the loop comes back for the next
            // child.
            live_->insert(child->second);
            break;
          }
          const auto& e = std::get<ErrorPtr>(*item);
          // A warning does not end the mark; walking_ stays set, so the next call goes on with the
          // same walk.
          co_return GcProgressItem(GcWarning{
              "error while traversing hashseq: " + (e ? debug_alternate(*e) : std::string()),
              nullptr});
        }
        if (at_ >= root_order_.size()) {
          phase_ = Phase::DoneNote;
          break;
        }
        HashAndFormat root = root_order_[at_++];
        live_->insert(root.hash);
        if (root.format == BlobFormat::HashSeq && traversed_.insert(root.hash).second) {
          api::ExportBaoRequest request{root.hash, ChunkSet::all()};
          walking_.emplace(
              read_hash_seq(api::export_bao(store_, std::move(request), api::kReplyQueueSize)));
        }
        break;
      }
      case Phase::DoneNote:
        phase_ = Phase::Finished;
        roots_.clear();
        root_order_.clear();
        traversed_.clear();
        // The count includes hashes that the caller had put in before the mark.
        co_return note("gc mark done. found " + std::to_string(live_->size()) + " live blobs");
      case Phase::Finished:
        co_return std::nullopt;
    }
  }
}

// ---- Sweep ----

SweepProducer gc_sweep_generator(api::Store store, const LiveSet& live) {
  return SweepProducer(std::move(store), live);
}

Task<std::expected<std::int32_t, RequestError>> SweepProducer::body() {
  auto listing = api::list_blobs(store_);
  std::vector<Hash> batch;
  std::int32_t count = 0;
  auto flush = [](api::Store store,
                  std::vector<Hash>* batch) -> Task<std::expected<void, RequestError>> {
    // A moved-from vector has no specified content, hence the clear() after the move. The lambda
    // captures nothing, so its coroutine does not depend on the closure.
    auto hashes = std::move(*batch);
    batch->clear();
    co_return co_await api::delete_blobs(std::move(store), std::move(hashes), false);
  };
  for (;;) {
    auto element = co_await listing.next();
    // Three layers come back: a failed request, the end of the list, and an error for a single
    // entry. Either error stops the sweep, but batches sent before it stay sent.
    if (!element) co_return std::unexpected(RequestError::rpc(element.error()));
    if (!*element) break;
    if (!**element) co_return std::unexpected(RequestError::inner((**element).error()));
    const Hash& hash = ***element;
    if (live_->contains(hash)) continue;
    // A partial blob may be an import in progress: it stays.
    auto status = co_await api::blob_status(store_, hash);
    if (!status) co_return std::unexpected(RequestError::rpc(status.error()));
    if (std::holds_alternative<api::BlobPartial>(*status)) continue;
    batch.push_back(hash);
    ++count;
    if (batch.size() >= kDeleteBatch) {
      auto deleted = co_await flush(store_, &batch);
      if (!deleted) co_return std::unexpected(deleted.error());
    }
  }
  if (!batch.empty()) {
    auto deleted = co_await flush(store_, &batch);
    if (!deleted) co_return std::unexpected(deleted.error());
  }
  // Comes after the last delete request and also runs when nothing was deleted; if it fails, no
  // count is reported.
  auto synced = co_await api::sync_db(store_);
  if (!synced) co_return std::unexpected(synced.error());
  co_return count;
}

Task<std::optional<GcProgressItem>> SweepProducer::next() {
  if (finished_) co_return std::nullopt;
  // Set before the wait, so the producer gives one item, a count or a failure, and then ends.
  finished_ = true;
  auto swept = co_await body();
  if (!swept) co_return failure(swept.error());
  co_return note("deleted " + std::to_string(*swept) + " blobs");
}

// ---- Run and loop ----

Task<std::expected<void, RequestError>> gc_run(api::Store store, LiveSet& live) {
  log::debug(kTarget, "gc: start", {log::field("externally_protected", live.size())});
  auto cleared = co_await api::clear_protected(store);
  if (!cleared) co_return std::unexpected(cleared.error());
  {
    auto mark = gc_mark(store, live);
    while (auto item = co_await mark.next()) {
      // Returning here keeps the sweep from running on a half-filled live set, which would make it
      // delete blobs that are still tagged.
      if (auto failed = handle_item(*item, "mark")) co_return std::unexpected(std::move(*failed));
    }
  }
  log::debug(kTarget, "gc: sweep", {log::field("total_protected", live.size())});
  {
    auto sweep = gc_sweep_generator(store, live);
    while (auto item = co_await sweep.next()) {
      if (auto failed = handle_item(*item, "sweep")) co_return std::unexpected(std::move(*failed));
    }
  }
  log::debug(kTarget, "gc: done");
  co_return std::expected<void, RequestError>{};
}

Task<void> gc_loop(api::Store store, GcOptions options) {
  log::debug(
      kTarget,
      "gc enabled with interval " +
          short_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(options.interval)));
  LiveSet live;
  for (;;) {
    // Without this, hashes marked in an earlier round would stay protected after their tags are
    // gone.
    live.clear();
    // The wait comes first, so nothing is collected until one interval after the start.
    auto waiting = runtime::sleep_for(options.interval);
    // The store is passed as a pointer argument, not captured: the closure dies at the end of this
    // statement, while the coroutine goes on running.
    auto stopping = [](api::Store* s) -> Task<bool> {
      co_await s->closed();
      co_return true;
    }(&store);
    auto woke = co_await runtime::select(std::move(waiting), std::move(stopping));
    if (woke.index() == 1) co_return;  // the store stopped
    if (options.protect_callback) {
      auto answer = co_await (*options.protect_callback)(live);
      if (answer == ProtectAnswer::Abort) {
        log::info(kTarget, "abort gc run: protect callback indicated abort");
        continue;
      }
    }
    auto run = co_await gc_run(store, live);
    if (!run) {
      log::error(kTarget, "error during gc run: " + full(run.error()));
      co_return;
    }
  }
}

void start_gc(runtime::Executor executor, api::Store store, GcOptions options) {
  // The coroutine owns the store and the options by value, so the caller need not keep them.
  // asio::detached drops the result, so nothing tells the caller when the loop ends.
  asio::co_spawn(executor, gc_loop(std::move(store), std::move(options)), asio::detached);
}

}  // namespace brennoak::blobs::store::gc

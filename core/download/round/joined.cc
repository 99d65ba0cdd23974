/*
 * Keeps the store's view of a received vorle in step with the download. load_joined makes or
 * adjusts the vorle's row in a job on the blocking pool, while record_downloaded_files calls the
 * store directly and so belongs on a thread that may block. Store errors come back wrapped as
 * DownloadError.
 */
#include "core/download/round/joined.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>

#include "core/download/round/blocking.h"
#include "core/paths/paths.h"

namespace brennoak::core::download {

std::expected<void, DownloadError> record_downloaded_files(store::StateStore& store, const VorleId& id,
                                                           const std::vector<store::DownloadedFile>& records) {
  // One group, as the landing hands them: stored as it is, not copied first.
  if (!records.empty() && records.size() <= kRecordGroup) {
    if (auto ok = store.put_downloaded_files(id, records); !ok) return std::unexpected(DownloadError(ok.error()));
    return {};
  }
  // With 600 records the groups are 0 to 255, 256 to 511 and 512 to 599. An empty list makes no
  // store call.
  for (std::size_t at = 0; at < records.size(); at += kRecordGroup) {
    auto end = std::min(records.size(), at + kRecordGroup);
    std::vector<store::DownloadedFile> group(records.begin() + static_cast<std::ptrdiff_t>(at),
                                             records.begin() + static_cast<std::ptrdiff_t>(end));
    if (auto ok = store.put_downloaded_files(id, group); !ok) return std::unexpected(DownloadError(ok.error()));
  }
  return {};
}

using runtime::Task;

Task<std::expected<void, DownloadError>> load_joined(runtime::Runtime& rt, std::shared_ptr<store::StateStore> store,
                                                     const VorleId& id, std::filesystem::path folder, std::uint64_t now_ms,
                                                     store::OwningProgram kind) {
  // The job captures copies, so nothing it uses on the pool hangs on the caller's references.
  auto job = [store, id, folder, now_ms, kind]() -> std::expected<void, DownloadError> {
    auto row = store->joined_vorle(id);
    if (!row) return std::unexpected(DownloadError(row.error()));
    if (!*row) {
      store::JoinedVorle fresh;
      fresh.vorle_id = id;
      fresh.output_dir = folder;
      // The row's time is signed: a larger now_ms is capped at INT64_MAX, where a plain cast would
      // turn negative.
      fresh.joined_at_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(now_ms, INT64_MAX));
      fresh.kind = kind;
      auto added = store->add_joined_vorle(fresh);
      if (!added) {
        // The lookup found no row, yet the insert says the vorle exists. That pair of answers is
        // reported as a vorle being forgotten, not as a store failure.
        if (std::holds_alternative<store::StoreError::VorleExists>(added.error().value))
          return std::unexpected(DownloadError(download_error::BeingForgotten{}));
        return std::unexpected(DownloadError(added.error()));
      }
      return {};
    }
    const store::JoinedVorle& r = **row;
    // Checked before any write, so a refused caller leaves the row as it was. The reverse case, a
    // Cli row and an App caller, passes and has its kind changed below.
    if (r.kind == store::OwningProgram::App && kind == store::OwningProgram::Cli)
      return std::unexpected(DownloadError(download_error::ReceivedByApp{r.output_dir}));
    if (!same_path(r.output_dir, folder)) {
      if (auto ok = store->set_output_dir(id, folder); !ok) return std::unexpected(DownloadError(ok.error()));
    }
    // Folder and kind are separate store calls: when this one fails, a folder changed above stays
    // changed.
    if (r.kind != kind) {
      if (auto ok = store->update_joined(id, store::JoinedChange{store::JoinedChange::Kind{kind}}); !ok)
        return std::unexpected(DownloadError(ok.error()));
    }
    return {};
  };
  co_return co_await blocking(rt, std::move(job));
}

}  // namespace brennoak::core::download

#include "core/download/round/entry.h"

#include <stdexcept>

#include "core/blob/landing/landing.h"

namespace brennoak::core::download {

using runtime::Task;

std::expected<std::optional<FileStamp>, DownloadError> land_file(
    const Cipher& cipher, std::filesystem::path blob_file, std::filesystem::path plain_file,
    const std::filesystem::path& receive_folder, std::string saved_as, const ManifestEntry& entry,
    const PlaceState& expected, const LandingAids& aids, const Spread* spread,
    std::optional<std::span<const std::uint8_t>> blob_bytes) {
  // The deciphered file is made in the partial folder as it is now, and only while it is ours:
  // a folder swapped for a link after the fetch's look cannot take it elsewhere.
  // With the round's opened folders, they are looked at again instead of opened afresh.
  const bool held = aids.folders && aids.folders->receive_folder() == receive_folder &&
                    in_partial_folder(receive_folder, plain_file);
  std::expected<Fd, DownloadError> partial = Fd();
  int partial_fd = -1;
  if (held) {
    auto checked = aids.folders->check();
    if (!checked) return std::unexpected(checked.error());
    partial_fd = *checked;
  } else {
    partial = open_partial_folder(plain_file.parent_path());
    if (!partial) return std::unexpected(partial.error());
    partial_fd = partial->get();
  }
  LandingAids in_partial = aids;
  in_partial.partial_fd = partial_fd;
  if (!held) in_partial.folders = nullptr;
  std::optional<FileStamp> stamp;
  LandingRequest request;
  request.folder_fd = partial_fd;
  request.blob_path = std::move(blob_file);
  request.blob_bytes = blob_bytes;
  request.new_path = std::move(plain_file);
  request.entry_path = std::move(saved_as);
  request.size = entry.size;
  request.mtime = entry.mtime;
  request.receive_folder = receive_folder;
  request.spread = spread;
  auto put = [&](const std::string& place, const std::filesystem::path& temp, int temp_fd,
                 const std::filesystem::path& folder) -> std::expected<void, DownloadError> {
    LandingAids with_file = in_partial;
    with_file.temp_fd = temp_fd;
    auto placed = partial_path(place, temp, folder, expected, with_file);
    if (!placed) return std::unexpected(placed.error());
    stamp = *placed;
    return {};
  };
  // Each holds only a reference to `put`, which a function keeps without an allocation.
  request.place = [&put](const std::string& place, const std::filesystem::path& temp,
                         const std::filesystem::path& folder) { return put(place, temp, -1, folder); };
  request.place_unnamed = [&put](const std::string& place, const std::filesystem::path& temp, int temp_fd,
                                 const std::filesystem::path& folder) { return put(place, temp, temp_fd, folder); };
  if (auto ok = decipher_to_file(request, cipher); !ok) return std::unexpected(ok.error());
  return stamp;
}

PendingEntry run_entry_blocking(const RoundContext& cx, FileRecord file, FetchedFiles fetched,
                                std::shared_ptr<FolderSyncs> syncs, std::shared_ptr<const Spread> spread,
                                std::shared_ptr<LandingFolders> folders) {
  // The round's opened folders hold the receive folder: no copy of it per file.
  std::filesystem::path folder;
  if (!folders || folders->receive_folder() != cx.folder) folder = cx.folder;
  // A blob held in memory is small: its step is short, and a landing thread awake may take it
  // after its own.
  const auto wake = fetched.blob ? runtime::BlockingPool::Wake::Soon : runtime::BlockingPool::Wake::Now;
  // The syncs are shared: the landing defers its folder's sync to the next record group. The
  // step needs only the entry's size and time, and runs once: what it holds is moved into it.
  auto job = [cipher = cx.cipher, fetched = std::move(fetched), folder = std::move(folder),
              saved_as = file.saved_as, size = file.entry.size, mtime = file.entry.mtime,
              expected = file.expected, syncs = std::move(syncs), spread = std::move(spread),
              folders = std::move(folders), busy = cx.busy]() mutable -> LandResult {
    std::optional<std::span<const std::uint8_t>> held;
    if (fetched.blob) held = fetched.blob->span();
    const std::filesystem::path& receive = folders && folder.empty() ? folders->receive_folder() : folder;
    const ManifestEntry entry{{}, size, mtime, {}};
    return land_file(*cipher, std::move(fetched.blob_file), std::move(fetched.plain_file), receive,
                     std::move(saved_as), entry, expected, LandingAids{cipher, syncs.get(), -1, -1, folders.get()},
                     spread.get(), held);
  };
  // Handed to the pool straight from here; its answer comes back on the oneshot alone.
  return PendingEntry{std::move(file), runtime::start_blocking(cx.rt->blocking_pool(), std::move(job), wake)};
}

Task<LandResult> entry_outcome(PendingEntry& entry) {
  auto got = co_await entry.outcome.recv();
  if (!got) throw std::runtime_error("placing a file was cancelled: the step was lost");
  if (!*got) {
    const runtime::BlockingError& lost = got->error();
    if (lost.kind == runtime::BlockingError::Kind::Cancelled)
      throw std::runtime_error("placing a file was cancelled: " + lost.reason);
    throw std::runtime_error(lost.message());
  }
  co_return std::move(**got);
}

}  // namespace brennoak::core::download

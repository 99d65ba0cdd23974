#include "core/download/round/round.h"

#include <algorithm>

namespace brennoak::core::download {

std::expected<void, DownloadError> record_downloaded_files(store::StateStore& store, const VorleId& id,
                                                           const std::vector<store::DownloadedFile>& records) {
  for (std::size_t at = 0; at < records.size(); at += kRecordGroup) {
    auto end = std::min(records.size(), at + kRecordGroup);
    std::vector<store::DownloadedFile> group(records.begin() + static_cast<std::ptrdiff_t>(at),
                                             records.begin() + static_cast<std::ptrdiff_t>(end));
    if (auto ok = store.put_downloaded_files(id, group); !ok) return std::unexpected(DownloadError(ok.error()));
  }
  return {};
}

}  // namespace brennoak::core::download

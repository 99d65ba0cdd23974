// The record protocol's owner side: a reader asks for the vorle's latest signed manifest
// record with the vorle's 32-byte id and gets 00 + the 137-byte record, 02 while none is
// published, or 01 for anything else. One request per connection; the owner then leaves the
// close to the reader for up to 10 s. The router runs each connection in a task of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/ids/ids.h"
#include "core/manifest/record.h"
#include "core/transport/peer/connection_limit/connection_limit.h"
#include "core/transport/peer/mod.h"
#include "platform/peer/router.h"

namespace brennoak::core::transport::peer {

inline constexpr const char* kRecordAlpn = "brennoak/record/1";
inline constexpr const char* kReportAlpn = "brennoak/report/1";
// A reader that has not sent its whole request by then has its connection closed.
inline constexpr std::chrono::seconds kRequestDeadline{10};
inline constexpr std::chrono::seconds kPeerCloseWait{10};

struct RecordSlot {
  std::shared_mutex mutex;
  std::optional<SignedManifestRecord> record;  // guarded by mutex
};

// Closes the connection 10 s after the call unless the reader closed it first.
runtime::Task<void> wait_peer_close(const net::Connection& connection,
                                    std::chrono::steady_clock::duration wait = kPeerCloseWait);

class RecordServer final : public net::ProtocolHandler {
 public:
  RecordServer(VorleId vorle_id, std::shared_ptr<RecordSlot> record,
               std::shared_ptr<ConnectionLimit> limit)
      : vorle_id_(vorle_id), record_(std::move(record)), limit_(std::move(limit)) {}
  runtime::Task<net::Result<void>> accept(net::Connection connection) override;

  // 00 + record, 02 or 01 (any request other than the vorle's id, of whatever length).
  std::vector<std::uint8_t> record_answer(std::span<const std::uint8_t> request) const;

 private:
  VorleId vorle_id_;
  std::shared_ptr<RecordSlot> record_;
  std::shared_ptr<ConnectionLimit> limit_;
};

}  // namespace brennoak::core::transport::peer

// The reader's side of the record protocol "brennoak/record/1": one connection per exchange,
// the 32-byte vorle id sent and finished, at most 138 bytes read back and parsed. The record is
// returned as parsed; checking it against the ticket and the record floor is the caller's.
// Any task; nothing is spawned.
#pragma once

#include <chrono>
#include <expected>
#include <span>

#include "core/errors/receive_errors.h"
#include "core/transport/peer/mod.h"
#include "core/transport/peer/record_protocol.h"
#include "core/ids/ids.h"
#include "core/manifest/record.h"
#include "platform/peer/peer.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::transport::peer {

inline constexpr std::size_t kRecordAnswerLimit = 1 + kManifestRecordBytes;
// What a record or report exchange may take from the dial on.
inline constexpr std::chrono::milliseconds kExchangeTimeLimit{20'000};
inline constexpr const char* kNoAnswerInTime = "the owner did not answer in time";

// 0 and a record, 1 UnknownVorle, 2 NoRecord; anything else Protocol.
std::expected<SignedManifestRecord, TransportError> parse_record_response(
    std::span<const std::uint8_t> answer);

// Dials `owner` from `endpoint` and asks for the vorle's record. Past the dial the connection is
// always closed with 0 "done"; an exchange that outlasts `limit` from the dial's start ends
// Interrupted "the owner did not answer in time".
runtime::Task<std::expected<SignedManifestRecord, TransportError>> fetch_record_from(
    net::Endpoint endpoint, net::EndpointAddr owner, VorleId vorle_id,
    std::chrono::milliseconds limit = kExchangeTimeLimit);

}  // namespace brennoak::core::transport::peer

// The made-blob store: serves the blobs of a served vorle's files by making each enciphered blob
// from its file on demand (no enciphered copy is kept), checking every parent pair and chunk
// group against the blob hash before it goes out. It answers the store interface like any store
// but only serves blob reads. Its actor and exports run on the made-blobs runtime; file reads
// and disk-turn waits run on that runtime's blocking threads (4 for the process), and at most
// kMadeWorkPerVorle pieces of one vorle's blob-making work hold a work slot at once.
//
// Its parts, each in the files of its name: the window making and hashing (made_store_windows),
// the work limit and window budget (made_store_limit), the disk part (made_store_disks), the
// version served with its lookups, withdrawals and the probe (made_store_served), one export
// (made_store_export) and the command actor (made_store_commands).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "blobs/api/proto.h"
#include "core/transport/peer/made_store_disks.h"
#include "core/transport/peer/made_store_limit.h"
#include "core/transport/peer/made_store_served.h"
#include "core/transport/peer/serving.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::transport {

inline constexpr std::size_t kMadeStoreChannel = 64;

struct MadeStoreState {
  std::filesystem::path outboards;
  std::shared_ptr<CipherSlot> cipher;
  std::shared_ptr<ServedVersion> served;
  WithdrawReady withdraw;
  std::shared_ptr<MadeDiskState> disks;  // may be empty
  // Exports wait for a slot as tasks; probes, which run on a blocking thread already, have
  // slots of their own, so a waiting probe never holds up an export's reads.
  std::shared_ptr<WorkLimit> limit = std::make_shared<WorkLimit>(kMadeWorkPerVorle);
  std::shared_ptr<WorkLimit> probe_limit = std::make_shared<WorkLimit>(kMadeWorkPerVorle);
  // A place for each window buffer alive, given back when the buffer is freed.
  std::shared_ptr<WindowBudget> windows =
      std::make_shared<WindowBudget>(kWindowsPerVorle, kWindowsKeptFree);
  // How long an export waits for a place: as long as a reader may take nothing.
  std::chrono::steady_clock::duration stall_timeout = blobs::provider::kStallTimeout;
};

// Runs one export request to its end on the made-blobs runtime.
runtime::Task<void> made_store_serve_one(std::shared_ptr<const MadeStoreState> state,
                                         blobs::api::ExportBaoRequest request,
                                         blobs::ItemSender<blobs::api::EncodedItem> tx);
// The same without a task when its work slot is free now (or its blob is not served, which is
// answered at once): the opening goes straight to the blocking pool. False, with the request and
// the sender untouched, when the export must wait for a slot: made_store_serve_one waits.
bool made_store_try_start(const std::shared_ptr<const MadeStoreState>& state, blobs::api::ExportBaoRequest& request,
                          blobs::ItemSender<blobs::api::EncodedItem>& tx);
// The store's command actor.
runtime::Task<void> made_store_commands(blobs::ItemReceiver<blobs::api::Command> rx,
                                        MadeStoreState state);
// Starts the actor on the made-blobs runtime and answers the store's handle.
blobs::api::Store start_made_store(MadeStoreState state);

}  // namespace brennoak::core::transport

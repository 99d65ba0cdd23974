// Readers' reports kept by the owner: each sealed report from the vorle's report queue is
// opened with the vorle's keys and stored under the database's rule (a higher counter from the
// same reader wins); the caller is told of each report stored. One loop per served vorle,
// reports one at a time; it ends when the queue closes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/ids/ids.h"
#include "core/share/clock.h"
#include "core/store/sqlite/state_store.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::share {

using SealedReport = std::vector<std::uint8_t>;

runtime::Task<void> keep_reader_reports(runtime::Receiver<SealedReport>& queue,
                                        runtime::BlockingPool& pool,
                                        std::shared_ptr<store::StateStore> store,
                                        std::shared_ptr<const Clock> clock, VorleId vorle_id,
                                        std::array<std::uint8_t, 32> vorle_key,
                                        std::function<void()> on_stored);

}  // namespace brennoak::core::share

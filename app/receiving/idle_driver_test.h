// A download side for tests of the receiving commands: the runner just runs, never finishing a
// download, so what the test looks at is the commands' own work.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/receiving/mod.h"
#include "platform/runtime/select.h"

namespace brennoak::app::receiving::testing {

struct IdleDriver : ReceiveDriver {
  using Result = std::expected<std::uint64_t, core::DownloadError>;
  runtime::Task<std::expected<void, std::string>> open() override { co_return std::expected<void, std::string>{}; }
  runtime::Task<std::expected<void, std::string>> close() override { co_return std::expected<void, std::string>{}; }
  bool has_mark() override { return true; }
  runtime::Task<Result> download(Sink) override {
    (void)co_await runtime::sleep_for(std::chrono::hours(24));
    co_return std::unexpected(core::DownloadError(core::download_error::Cancelled{}));
  }
  runtime::Task<Result> follow(std::uint64_t, FollowCheck) override {
    (void)co_await runtime::sleep_for(std::chrono::hours(24));
    co_return std::unexpected(core::DownloadError(core::download_error::Cancelled{}));
  }
  std::optional<core::space::SpaceError> take_room_shortfall() override { return std::nullopt; }
  void give_back_room() override {}
  runtime::Task<std::expected<void, std::string>> send_report(std::uint64_t, core::ReportState) override {
    co_return std::expected<void, std::string>{};
  }
  runtime::Task<void> settled() override { co_return; }
};

}  // namespace brennoak::app::receiving::testing

// How an export makes its blob's bytes: a window at a time (read, sealed and hashed on one of the
// made-blobs runtime's blocking threads), each window's buffer on a place of the vorle's window
// budget, the next one made ahead while the current one's items go out. The made blob as the
// verified encoder reads it (MadeReadAt) belongs to one export and is used by one of its steps
// at a time, on a blocking thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "blobs/api/proto.h"
#include "core/blob/made/made.h"
#include "core/io/io_error.h"
#include "core/transport/peer/made_store_limit.h"
#include "platform/verified/verified.h"

namespace brennoak::core::transport {

static_assert(kMadeWindowBytes % verified::kGroupLen == 0);

// One window of an export: the blob's bytes [at, end), sealed, and the chaining value of each of
// its chunk groups.
struct Window {
  std::uint64_t at = 0;
  std::uint64_t end = 0;
  std::shared_ptr<std::vector<std::uint8_t>> bytes;
  std::vector<verified::ChainingValue> cvs;
};

// Fills the window's bytes and chaining values from the blob; a set `abandoned` stops it early.
std::expected<void, IoError> make_window(MadeBlob& blob, Window& w, const std::atomic<bool>* abandoned);

struct Ahead;

// The blob of a made file as positional reads; keeps the last read failure for the caller. An
// export's leaves come from a window of the blob made ahead in one go (see read_made_range):
// the encoder takes views of it, the check takes the chaining values worked out with it, and the
// items go out as slices of it, so no leaf is copied after it was sealed. While a window's items
// go out, the next one is being made.
class MadeReadAt final : public verified::ReadAt {
 public:
  MadeReadAt(std::shared_ptr<MadeBlob> blob, std::uint64_t size, const verified::ChunkRanges& ranges,
             std::shared_ptr<WorkLimit> limit, std::shared_ptr<WindowBudget> windows, std::uint64_t holder)
      : blob_(std::move(blob)),
        size_(size),
        ranges_(ranges),
        limit_(std::move(limit)),
        windows_(std::move(windows)),
        share_(windows_->share(holder)) {}
  ~MadeReadAt() override;
  // This export's share of the vorle's window budget, and the places of it given to the export
  // for its next windows (taken already, not yet in a window).
  const std::shared_ptr<WindowBudget::Share>& share() const { return share_; }
  std::size_t credit() const { return credit_; }
  void add_credit() const { ++credit_; }
  // True when the next step begins in what it has (its window's bytes not served yet, or the
  // window made ahead) and needs no place first.
  bool has_bytes_ahead() const {
    return ahead_ || (!window_.empty() && served_end_ < window_at_ + window_.size());
  }
  // Lets go of a window whose bytes were all served, so its place can come back once they are
  // sent.
  void drop_used_window() const {
    if (!has_bytes_ahead()) window_ = {};
  }
  MadeReadAt(const MadeReadAt&) = delete;
  MadeReadAt& operator=(const MadeReadAt&) = delete;

  std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) const override;
  std::expected<std::span<const std::uint8_t>, std::error_code> view_exact_at(
      std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& scratch) const override;
  // A leaf the encoder answered from the window: its bytes as a slice of the window and their
  // chaining value.
  struct WindowLeaf {
    blobs::Bytes bytes;
    const verified::ChainingValue* cv;
  };
  std::optional<WindowLeaf> window_leaf(std::span<const std::uint8_t> data) const;
  mutable std::optional<IoError> failure;

 private:
  // A step's bytes: a step meets at most two windows, the first of them on the place the
  // export was given for the step.
  static constexpr std::uint64_t kWindow = kMadeWindowBytes;
  // A window made without a place, when a step goes on past the window it began in and no place
  // is free: about one sealed chunk; such windows hold no more than the step's bytes.
  static constexpr std::uint64_t kShortWindow = 4 * verified::kGroupLen;

  std::optional<std::span<const std::uint8_t>> in_window(std::uint64_t offset, std::size_t length) const;
  // Where a window from `offset` ends: a window's length at most, not past the blob, nor past
  // the asked run this group meets (a get of a few chunks seals only those).
  std::uint64_t window_end(std::uint64_t offset, std::size_t length) const;
  void abandon_ahead() const;
  // The window from `offset`: the one made ahead when it starts there, else made now. Then the
  // one after it is started when the asked run goes on past it.
  std::expected<void, std::error_code> next_window(std::uint64_t offset, std::size_t length) const;
  // A window buffer on a place of the vorle's window budget, given back as the buffer is freed
  // (its last slice sent): the export's credit when `use_credit`, else a place free now. None
  // when there is neither.
  std::shared_ptr<std::vector<std::uint8_t>> buffer(bool use_credit) const;
  void start_ahead(std::uint64_t at) const;

  std::shared_ptr<MadeBlob> blob_;
  std::uint64_t size_;
  verified::ChunkRanges ranges_;
  std::shared_ptr<WorkLimit> limit_;
  std::shared_ptr<WindowBudget> windows_;
  std::shared_ptr<WindowBudget::Share> share_;
  mutable blobs::Bytes window_;
  mutable std::uint64_t window_at_ = 0;
  mutable std::vector<verified::ChainingValue> cvs_;
  mutable std::shared_ptr<Ahead> ahead_;
  mutable std::size_t credit_ = 0;
  mutable std::uint64_t served_end_ = 0;
};

}  // namespace brennoak::core::transport

// Errors of fetching a blob from a peer: the error of each step of a get and GetError, which wraps
// them (its step variants are transparent, so a failed fetch shows its step's text), and
// stream_error_code, which finds the application code of a peer's refusal inside one. Plain
// values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>

#include "blobs/api/errors.h"
#include "blobs/util/io_error.h"

namespace brennoak::blobs::get {

using Loc = std::source_location;

// Opening the stream for the request.
class InitialNextError final : public api::VariantError {
 public:
  explicit InitialNextError(ErrorPtr source, const Loc& loc = Loc::current())
      : VariantError(std::move(source), loc) {}
  std::string own_text() const override { return "open: " + display(*source_); }
  std::string variant_name() const override { return "Open"; }
};

// Writing the request.
class ConnectedNextError final : public api::VariantError {
 public:
  enum class Kind : std::uint8_t { PlaitSer, RequestTooBig, Write };
  ConnectedNextError(Kind kind, ErrorPtr source = nullptr, const Loc& loc = Loc::current())
      : VariantError(std::move(source), loc), kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string own_text() const override;
  std::string variant_name() const override;

 private:
  Kind kind_;
};

// Reading a blob's size header.
class AtBlobHeaderNextError final : public api::VariantError {
 public:
  enum class Kind : std::uint8_t { NotFound, Read };
  AtBlobHeaderNextError(Kind kind, ErrorPtr source = nullptr, const Loc& loc = Loc::current())
      : VariantError(std::move(source), loc), kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string own_text() const override {
    return kind_ == Kind::NotFound ? "not found" : "io: " + display(*source_);
  }
  std::string variant_name() const override { return kind_ == Kind::NotFound ? "NotFound" : "Read"; }

 private:
  Kind kind_;
};

// Closing after the last blob.
class AtClosingNextError final : public api::VariantError {
 public:
  explicit AtClosingNextError(ErrorPtr source, const Loc& loc = Loc::current())
      : VariantError(std::move(source), loc) {}
  std::string own_text() const override { return "AtClosingNextError::Read"; }
  bool transparent() const override { return true; }
  std::string variant_name() const override { return "Read"; }
};

// Verifying a blob's verified stream.
class DecodeError final : public api::VariantError {
 public:
  enum class Kind : std::uint8_t {
    ChunkNotFound,
    ParentNotFound,
    LeafNotFound,
    ParentHashMismatch,
    LeafHashMismatch,
    Read,
    Write,
  };
  // `value` is the tree node (numbered at chunk level) or the chunk number.
  DecodeError(Kind kind, std::uint64_t value, ErrorPtr source = nullptr, const Loc& loc = Loc::current())
      : VariantError(std::move(source), loc), kind_(kind), value_(value) {}
  Kind kind() const { return kind_; }
  std::uint64_t value() const { return value_; }
  std::string own_text() const override;
  std::string variant_name() const override;
  std::vector<std::pair<std::string, std::string>> fields() const override;

 private:
  Kind kind_;
  std::uint64_t value_;
};

class GetError final : public api::VariantError {
 public:
  enum class Kind : std::uint8_t {
    InitialNext,
    ConnectedNext,
    AtBlobHeaderNext,
    Decode,
    StoreSend,
    AtClosingNext,
    LocalFailure,
    BadRequest,
  };
  GetError(Kind kind, ErrorPtr source, const Loc& loc = Loc::current())
      : VariantError(std::move(source), loc), kind_(kind) {}
  static GetError local_failure(std::string text, const Loc& loc = Loc::current()) {
    return GetError(Kind::LocalFailure, share_error(MessageError(std::move(text), loc)), loc);
  }
  Kind kind() const { return kind_; }
  std::string own_text() const override;
  bool transparent() const override { return static_cast<int>(kind_) <= static_cast<int>(Kind::AtClosingNext); }
  std::string variant_name() const override;

 private:
  Kind kind_;
};

// The application code with which the peer reset or stopped the stream or closed the
// connection, found inside the failed step; none for every other failure.
std::optional<std::uint64_t> stream_error_code(const GetError& error);

}  // namespace brennoak::blobs::get

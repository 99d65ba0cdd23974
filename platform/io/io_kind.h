// The kinds of an I/O error, one list for every layer: the blob side, the core's byte streams
// and the peer layer name their failures with these. The order is alphabetical and each kind's
// number is its position, the number an I/O error carries when it is serialised. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brennoak::io {

enum class IoKind : std::uint8_t {
  AddrInUse,
  AddrNotAvailable,
  AlreadyExists,
  ArgumentListTooLong,
  BrokenPipe,
  ConnectionAborted,
  ConnectionRefused,
  ConnectionReset,
  CrossesDevices,
  Deadlock,
  DirectoryNotEmpty,
  ExecutableFileBusy,
  FileTooLarge,
  HostUnreachable,
  Interrupted,
  InvalidData,
  InvalidFilename,
  InvalidInput,
  IsADirectory,
  NetworkDown,
  NetworkUnreachable,
  NotADirectory,
  NotConnected,
  NotFound,
  NotSeekable,
  Other,
  OutOfMemory,
  PermissionDenied,
  QuotaExceeded,
  ReadOnlyFilesystem,
  ResourceBusy,
  StaleNetworkFileHandle,
  StorageFull,
  TimedOut,
  TooManyLinks,
  UnexpectedEof,
  Unsupported,
  WouldBlock,
  WriteZero,
};

inline constexpr std::uint8_t kIoKindCount = 39;

// The kind's name ("StorageFull").
std::string_view to_string(IoKind kind);
// The kind of a failed system call's errno value; Other for the ones no kind names.
IoKind io_kind_of_errno(int error);
// The kind's number in the list (0 to 38).
constexpr std::uint8_t io_kind_number(IoKind kind) { return static_cast<std::uint8_t>(kind); }
// The kind a number names; none past the end of the list.
std::optional<IoKind> io_kind_from_number(std::uint64_t number);

}  // namespace brennoak::io

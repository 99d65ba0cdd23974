/*
 * Turns an I/O error kind into its name, and an errno value or a stored number into a kind. Names
 * are looked up by position, so the name table must follow the enum's order exactly. Unknown input
 * is not fatal: an errno or kind outside the list reads as Other, a number outside it gives
 * nullopt.
 */
#include "platform/io/io_kind.h"

#include <array>
#include <cerrno>

namespace brennoak::io {

namespace {

// Indexed by the kind's number. One name too many does not compile, but one too few leaves an
// empty name in the last place, so change the enum, this table and kIoKindCount together.
constexpr std::array<std::string_view, kIoKindCount> kNames{
    "AddrInUse",          "AddrNotAvailable",   "AlreadyExists",
    "ArgumentListTooLong", "BrokenPipe",        "ConnectionAborted",
    "ConnectionRefused",  "ConnectionReset",    "CrossesDevices",
    "Deadlock",           "DirectoryNotEmpty",  "ExecutableFileBusy",
    "FileTooLarge",       "HostUnreachable",    "Interrupted",
    "InvalidData",        "InvalidFilename",    "InvalidInput",
    "IsADirectory",       "NetworkDown",        "NetworkUnreachable",
    "NotADirectory",      "NotConnected",       "NotFound",
    "NotSeekable",        "Other",              "OutOfMemory",
    "PermissionDenied",   "QuotaExceeded",      "ReadOnlyFilesystem",
    "ResourceBusy",       "StaleNetworkFileHandle", "StorageFull",
    "TimedOut",           "TooManyLinks",       "UnexpectedEof",
    "Unsupported",        "WouldBlock",         "WriteZero",
};
// The last kind's number plus one must be the count: 38 + 1 = 39.
static_assert(static_cast<std::size_t>(IoKind::WriteZero) + 1 == kIoKindCount);

}  // namespace

std::string_view to_string(IoKind kind) {
  auto n = io_kind_number(kind);
  return n < kNames.size() ? kNames[n] : "Other";
}

// InvalidData, UnexpectedEof and WriteZero have no errno here, so this never returns them.
IoKind io_kind_of_errno(int error) {
  switch (error) {
    case E2BIG: return IoKind::ArgumentListTooLong;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EBUSY: return IoKind::ResourceBusy;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EDEADLK: return IoKind::Deadlock;
    case EDQUOT: return IoKind::QuotaExceeded;
    case EEXIST: return IoKind::AlreadyExists;
    case EFBIG: return IoKind::FileTooLarge;
    case EHOSTUNREACH: return IoKind::HostUnreachable;
    case EINTR: return IoKind::Interrupted;
    case EINVAL: return IoKind::InvalidInput;
    case EISDIR: return IoKind::IsADirectory;
    case ENOENT: return IoKind::NotFound;
    case ENOMEM: return IoKind::OutOfMemory;
    case ENOSPC: return IoKind::StorageFull;
    case ENOSYS: return IoKind::Unsupported;
    case EMLINK: return IoKind::TooManyLinks;
    case ENAMETOOLONG: return IoKind::InvalidFilename;
    case ENETDOWN: return IoKind::NetworkDown;
    case ENETUNREACH: return IoKind::NetworkUnreachable;
    case ENOTCONN: return IoKind::NotConnected;
    case ENOTDIR: return IoKind::NotADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case EPIPE: return IoKind::BrokenPipe;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case ESPIPE: return IoKind::NotSeekable;
    case ESTALE: return IoKind::StaleNetworkFileHandle;
    case ETIMEDOUT: return IoKind::TimedOut;
    case ETXTBSY: return IoKind::ExecutableFileBusy;
    case EXDEV: return IoKind::CrossesDevices;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    // On Linux EWOULDBLOCK is the same value, so a case of its own would not compile.
    case EAGAIN: return IoKind::WouldBlock;
    default: return IoKind::Other;
  }
}

// Compared at full 64-bit width before the cast: 256 narrowed first would become 0 and pass for
// AddrInUse.
std::optional<IoKind> io_kind_from_number(std::uint64_t number) {
  if (number >= kIoKindCount) return std::nullopt;
  return static_cast<IoKind>(number);
}

}  // namespace brennoak::io

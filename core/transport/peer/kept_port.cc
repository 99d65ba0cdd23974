/*
 * Lets an endpoint come back on the port it had before, through a small text file per node key.
 * Binding reads the file, tries that port, falls back to the caller's own options, and then writes
 * down the port it really got. File trouble does not stop the endpoint from starting: an
 * unreadable port counts as none, and a failed write is logged.
 */
#include "core/transport/peer/kept_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/log/log.h"

namespace brennoak::core::transport::peer {

namespace {
constexpr const char* kKeptPortTarget = "brennoak_core::transport::peer";

std::optional<std::uint16_t> bound_port(const net::Endpoint& endpoint) {
  for (const auto& at : endpoint.bound_addresses())
    if (at.port() != 0) return at.port();
  return std::nullopt;
}
}  // namespace

std::filesystem::path kept_port_path(const std::filesystem::path& data_folder, const net::NodeId& node) {
  return data_folder / ("endpoint-" + node.to_hex() + ".port");
}

std::optional<std::uint16_t> kept_port(const std::filesystem::path& data_folder, const net::NodeId& node) {
  const auto path = kept_port_path(data_folder, node);
  // A symbolic link under this name makes the open fail, which counts as no kept port.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[16];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == ' ')) --len;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(buf, buf + len, value);
  // The whole text must be one port number: "4433" passes, while "44x3", "0", "70000" and a blank
  // file give none.
  if (ec != std::errc() || end != buf + len || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::expected<void, IoError> keep_port(const std::filesystem::path& data_folder, const net::NodeId& node,
                                       std::uint16_t port) {
  const auto path = kept_port_path(data_folder, node);
  auto fresh = path;
  // Written beside the old file and then renamed over it, so a reader finds either the old port or
  // the new one, not a half-written file.
  fresh += ".new";
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  const std::string text = std::to_string(port) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved at once, because close and unlink may overwrite errno.
  const int write_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(fresh.c_str());
    return std::unexpected(IoError::from_errno(write_errno ? write_errno : EIO));
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    auto e = IoError::last_os_error();
    ::unlink(fresh.c_str());
    return std::unexpected(e);
  }
  return {};
}

runtime::Task<std::expected<net::Endpoint, TransportError>> bind_kept_endpoint(
    std::vector<std::string> alpns, EndpointOptions options, std::filesystem::path data_folder) {
  const net::NodeId node = options.secret_key.public_key();
  // An address with port 0 leaves the choice open, so the kept port is still used.
  const bool chosen = options.bind_addr && options.bind_addr->port() != 0;
  std::optional<std::uint16_t> kept;
  if (!chosen) kept = kept_port(data_folder, node);
  std::optional<net::Endpoint> endpoint;
  if (kept) {
    EndpointOptions on_kept = options;
    on_kept.port = *kept;
    // The protocol list is copied here, since a failed try needs it again below.
    auto first = co_await bind_endpoint(alpns, on_kept);
    if (first) {
      endpoint = std::move(*first);
    } else {
      log::warn(kKeptPortTarget, "the endpoint's port is taken; it binds a new one",
                {log::field("port", std::to_string(*kept)), log::field("error", first.error().message())});
    }
  }
  if (!endpoint) {
    auto bound = co_await bind_endpoint(std::move(alpns), options);
    if (!bound) co_return std::unexpected(bound.error());
    endpoint = std::move(*bound);
  }
  if (!chosen) {
    auto port = bound_port(*endpoint);
    // An empty kept port differs from any bound one, so a first start writes the file; a bind on
    // the kept port skips the write.
    if (port && port != kept) {
      if (auto ok = keep_port(data_folder, node, *port); !ok)
        log::warn(kKeptPortTarget, "the endpoint's port could not be kept", {log::field("error", ok.error().message())});
    }
  }
  co_return std::move(*endpoint);
}

}  // namespace brennoak::core::transport::peer

// Private to core/errors: the causes and debugging forms of the errors the core's error types
// wrap, so that a wrapping variant can pass them on unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/blob/blob.h"
#include "core/io/io_error.h"
#include "core/locks/locks.h"
#include "core/manifest/manifest.h"
#include "core/manifest/record.h"
#include "core/report/report.h"
#include "core/secret/secret.h"
#include "core/space/space.h"
#include "core/store/sqlite/store_error.h"

namespace brennoak::core::error_forms {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// A text as debugging output shows it: between '"', with '"' and '\' escaped.
inline std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}
inline std::string quote_path(const std::filesystem::path& p) { return quote(p.string()); }

inline std::string io_message(const std::filesystem::path& path, const IoError& source) {
  return "I/O error on " + path.string() + ": " + source.message();
}
inline std::string io_debug(const std::filesystem::path& path, const IoError& source) {
  return "Io { path: " + quote_path(path) + ", source: " + quote(source.message()) + " }";
}

// The words of each wrapped error's own cause.
inline std::optional<std::string> cause_of(const store::StoreError& e) {
  if (auto s = e.source()) return s->message;
  return std::nullopt;
}
inline std::optional<std::string> cause_of(const LockError& e) { return e.cause(); }
inline std::optional<std::string> cause_of(const SecretStoreError& e) {
  if (auto c = e.cause()) return c->message();
  return std::nullopt;
}
inline std::optional<std::string> cause_of(const BlobError& e) {
  if (auto* io = e.source()) return io->message();
  return std::nullopt;
}
inline std::optional<std::string> cause_of(const ManifestError& e) {
  if (e.kind == ManifestError::Kind::Io) return e.io.message();
  if (e.kind == ManifestError::Kind::Blob) return e.blob;
  return std::nullopt;
}
inline std::optional<std::string> cause_of(const space::SpaceError& e) {
  if (auto* io = e.get<space::SpaceError::Io>()) return io->source.message();
  if (auto* s = e.get<store::StoreError>()) return cause_of(*s);
  if (auto* l = e.get<LockError>()) return cause_of(*l);
  return std::nullopt;
}
inline std::optional<std::string> cause_of(const ReportError&) { return std::nullopt; }

// The wrapped error's debugging form: its own where it has one, else its message.
template <class E>
std::string debug_of(const E& e) {
  if constexpr (requires { e.debug(); }) {
    return e.debug();
  } else {
    return quote(e.message());
  }
}

}  // namespace brennoak::core::error_forms

// The application's error value: a chain of messages, outermost first, each link remembering
// which fixed words (key store, database) its concrete lower error calls for. Made from any
// core error through `from`, the one place that decides those words; plain value, any thread.
#pragma once

#include <concepts>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors/receive_errors.h"
#include "core/errors/share_errors.h"
#include "core/keys/keys.h"
#include "core/secret/secret.h"
#include "core/space/space.h"
#include "core/store/sqlite/store_error.h"

namespace brennoak::app {

enum class Words { None, KeyStore, Database };

struct ErrorLink {
  std::string message;
  Words words = Words::None;
};

class AppError {
 public:
  AppError() = default;
  explicit AppError(std::string message, Words words = Words::None) {
    chain_.push_back(ErrorLink{std::move(message), words});
  }
  // A context message ("cannot write " + path) with the system error as its cause.
  static AppError io(std::string context, const std::error_code& cause);
  static AppError from(const core::store::StoreError& e);
  static AppError from(const core::SecretStoreError& e);
  static AppError from(const core::KeyError& e);
  static AppError from(const core::ShareError& e);
  static AppError from(const core::ReceiveError& e);
  static AppError from(const core::LockError& e);
  static AppError from(const core::VorleLifeError& e);
  static AppError from(const core::DriveCopyError& e);
  static AppError from(const core::space::SpaceError& e);
  // Any other core error: its message and its cause, without fixed words. Never taken for an
  // error that converts to one of the types above, which keep their words.
  template <class E>
    requires(requires(const E& e) {
      { e.message() } -> std::convertible_to<std::string>;
    } && !std::is_convertible_v<const E&, core::store::StoreError> &&
             !std::is_convertible_v<const E&, core::SecretStoreError> &&
             !std::is_convertible_v<const E&, core::KeyError> &&
             !std::is_convertible_v<const E&, core::ShareError> &&
             !std::is_convertible_v<const E&, core::ReceiveError> &&
             !std::is_convertible_v<const E&, core::LockError> &&
             !std::is_convertible_v<const E&, core::VorleLifeError> &&
             !std::is_convertible_v<const E&, core::DriveCopyError> &&
             !std::is_convertible_v<const E&, core::space::SpaceError>)
  static AppError from(const E& e) {
    AppError out(e.message());
    if constexpr (requires { e.cause(); }) {
      if (auto cause = e.cause()) return std::move(out).caused_by(AppError(std::string(*cause)));
    }
    return out;
  }

  // This error with `inner` (and its causes) as its cause.
  AppError caused_by(AppError inner) &&;

  const std::string& message() const;
  const std::vector<ErrorLink>& chain() const { return chain_; }
  // The outermost message, then ": " and each cause's message in turn.
  std::string chain_text() const;

 private:
  std::vector<ErrorLink> chain_;
};

// The words a concrete error calls for, looking at that value only.
Words words_of(const core::store::StoreError& e);
Words words_of(const core::SecretStoreError& e);
Words words_of(const core::KeyError& e);
Words words_of(const core::ShareError& e);
Words words_of(const core::ReceiveError& e);
Words words_of(const core::LockError& e);
Words words_of(const core::VorleLifeError& e);
Words words_of(const core::DriveCopyError& e);
Words words_of(const core::space::SpaceError& e);

}  // namespace brennoak::app

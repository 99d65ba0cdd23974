// The application's error value: a chain of messages, outermost first, each link remembering
// which fixed words (key store, database) its concrete lower error calls for. Made from any
// core error through `from`; plain value, any thread.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/errors/receive_errors.h"
#include "core/errors/share_errors.h"
#include "core/keys/keys.h"
#include "core/secret/secret.h"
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

}  // namespace brennoak::app

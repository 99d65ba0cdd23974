/*
 * Builds IoError values from errno numbers, standard error codes, own texts or another module's
 * payload, and turns them back into words or a std::error_code. An OS number decides first on the
 * way out, then the payload's message, then the text. Own texts get a code by their place in
 * kOwnTexts.
 */
#include "core/io/io_error.h"

#include <cerrno>
#include <iterator>

namespace brennoak::core {

IoError IoError::from_errno(int error) {
  IoError e;
  e.kind_ = io_kind_of_errno(error);
  e.os_error_ = error;
  return e;
}

IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::from_code(std::error_code code) {
  // Both categories hold errno numbers here, so the kind can be worked out; other categories keep
  // just their words.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return from_errno(code.value());
  }
  return custom(IoKind::Other, code.message());
}

IoError IoError::custom(IoKind kind, std::string text) {
  IoError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

IoError IoError::carrying(IoKind kind, std::shared_ptr<const IoPayload> payload) {
  IoError e;
  e.kind_ = kind;
  e.payload_ = std::move(payload);
  return e;
}

namespace {

// The index is the code's value. Entry 0 is the fallback, since a code of 0 means no error.
constexpr const char* kOwnTexts[] = {
    "I/O error",          "sharing stopped",          "the vorle stopped",
    "the vorle's drive is gone", "failed to fill whole buffer", "invalid timestamp",
    "past the end of the blob",
};

class OwnCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "brennoak.io"; }
  std::string message(int value) const override {
    if (value <= 0 || value >= static_cast<int>(std::size(kOwnTexts))) return kOwnTexts[0];
    return kOwnTexts[value];
  }
};

// Error categories compare by address, so one static object must serve every code.
const OwnCategory& own_category() {
  static const OwnCategory category;
  return category;
}

}  // namespace

std::error_code io_error_code(const IoError& error) {
  if (error.os_error() != 0) return std::error_code(error.os_error(), std::generic_category());
  auto text = error.message();
  // Matches the exact text: "sharing stopped" gives 1, and a text worded differently from its
  // entry gives 100.
  for (int i = 1; i < static_cast<int>(std::size(kOwnTexts)); ++i) {
    if (text == kOwnTexts[i]) return std::error_code(i, own_category());
  }
  return std::error_code(100, own_category());  // reads "I/O error"; never 0, which means none
}

std::string IoError::message() const {
  if (os_error_ != 0) return std::generic_category().message(os_error_);
  if (payload_) return payload_->message();
  return text_;
}

}  // namespace brennoak::core

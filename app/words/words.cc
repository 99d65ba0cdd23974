/*
 * Picks the window's text for an error by asking each link of its chain in turn and stopping at
 * the first that has a fixed sentence.
 */
#include "app/words/words.h"

#include "platform/log/log.h"

namespace brennoak::app::words {

std::optional<std::string> plain_words_for_error(const ErrorLink& link) {
  switch (link.words) {
    case Words::KeyStore:
      return std::string(kKeyStoreWords);
    case Words::Database:
      return std::string(kDatabaseWords);
    case Words::None:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> say_in_words(const AppError& error) {
  for (const auto& link : error.chain()) {
    if (auto w = plain_words_for_error(link)) {
      // The window gets only the fixed sentence, so this log line is what keeps the underlying
      // cause.
      log::warn("brennoak_app::words", "said in the window in words",
                {log::field("error", error.chain_text())});
      return w;
    }
  }
  return std::nullopt;
}

std::string window_text_for_error(const AppError& error) {
  if (auto w = say_in_words(error)) return *w;
  return error.chain_text();
}

}  // namespace brennoak::app::words

// What the window says for an error: two fixed sentences for failures of the key store and of
// the application's own database, else the error's chain text. Any thread.
#pragma once

#include <optional>
#include <string>

#include "app/errors/app_error.h"

namespace brennoak::app::words {

inline constexpr const char* kKeyStoreWords =
    "Brennoak could not reach the passwords this computer keeps for it. Unlock them, or allow "
    "Brennoak when it asks, then try again.";
inline constexpr const char* kDatabaseWords =
    "Brennoak's own records on this computer could not be read or written. Try again in a "
    "moment.";

// The fixed sentence of one link, looking at that link only.
std::optional<std::string> plain_words_for_error(const ErrorLink& link);
// The first fixed sentence along the chain (logged at WARN with the chain text), or none.
std::optional<std::string> say_in_words(const AppError& error);
// say_in_words, else the chain text.
std::string window_text_for_error(const AppError& error);

// A single core error shown the same way (the sharing service's one error, no chain).
template <class E>
std::string window_text_for(const E& error) {
  return window_text_for_error(AppError::from(error));
}

}  // namespace brennoak::app::words

/*
 * Holds the shell's toolkit-free parts: the fatal exit, the answer owed to a command's caller, the
 * opener's scheme check and the shared error texts. A Responder hands its first result to its sink
 * and ignores later ones; destroyed unanswered, it sends an error instead.
 */
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/shell/shell.h"

namespace brennoak::shell {

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "Brennoak stopped: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}
Responder::~Responder() {
  std::lock_guard lock(mu_);
  if (sink_) sink_(std::unexpected(std::string("the command ended without an answer")));
}
void Responder::resolve(nlohmann::ordered_json value) { answer(std::move(value)); }
void Responder::reject(std::string text) { answer(std::unexpected(std::move(text))); }
bool Responder::answered() const {
  std::lock_guard lock(mu_);
  return !sink_;
}
// The sink is taken and cleared under the lock, so of two racing answers one finds it empty. It is
// called after the unlock, so it may query this Responder.
void Responder::answer(std::expected<nlohmann::ordered_json, std::string> result) {
  Sink sink;
  {
    std::lock_guard lock(mu_);
    sink = std::move(sink_);
    sink_ = nullptr;
  }
  if (sink) sink(std::move(result));
}

bool opener_allows(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

}  // namespace brennoak::shell

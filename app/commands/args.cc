/*
 * Reads one command's arguments from the JSON the page sent and turns each fault into a ready
 * error text. The readers look the key up with find, check its JSON type without converting, and
 * return the value or the text built by error. The id readers build on the string readers and pass
 * the text to windows::parse_vorle_id.
 */
#include "app/commands/args.h"

#include "app/windows/windows.h"
#include "platform/shell/shell.h"

namespace brennoak::app::commands {

// Null for a missing key and also for arguments that are not an object, so both read as missing. A
// key holding JSON null gives a real pointer. The pointer leads into the caller's JSON, which must
// outlive this Args.
const Json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(std::string(key));
  return it == args_.end() ? nullptr : &*it;
}

std::string Args::error(std::string_view key, std::string_view reason) const {
  return shell::invalid_argument(command_, key, reason);
}

std::string Args::missing_state(std::string_view key) const {
  return error(key, "state not managed for this command");
}

std::expected<std::string, std::string> Args::string(std::string_view key) const {
  auto* v = find(key);
  if (!v) return std::unexpected(error(key, "missing required key " + std::string(key)));
  if (!v->is_string()) return std::unexpected(error(key, "expected a string"));
  return v->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> Args::strings(std::string_view key) const {
  auto* v = find(key);
  if (!v) return std::unexpected(error(key, "missing required key " + std::string(key)));
  if (!v->is_array()) return std::unexpected(error(key, "expected an array of strings"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // One wrong item refuses the whole list.
    if (!item.is_string()) return std::unexpected(error(key, "expected an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> Args::strings_or_empty(
    std::string_view key) const {
  auto* v = find(key);
  // Only a missing key and null are forgiven; a number or a string still fails in strings.
  if (!v || v->is_null()) return std::vector<std::string>();
  return strings(key);
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  auto* v = find(key);
  if (!v) return std::unexpected(error(key, "missing required key " + std::string(key)));
  if (!v->is_boolean()) return std::unexpected(error(key, "expected a boolean"));
  return v->get<bool>();
}

std::expected<std::optional<std::string>, std::string> Args::string_or_null(
    std::string_view key) const {
  auto* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(error(key, "expected a string or null"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<core::VorleId, std::string> Args::vorle_id(std::string_view key) const {
  auto text = string(key);
  if (!text) return std::unexpected(text.error());
  // The parser's error is passed on as it stands, not wrapped by error.
  return windows::parse_vorle_id(*text);
}

std::expected<std::optional<core::VorleId>, std::string> Args::vorle_id_or_null(
    std::string_view key) const {
  auto text = string_or_null(key);
  if (!text) return std::unexpected(text.error());
  // An empty string is not none: it goes on to the parser.
  if (!*text) return std::optional<core::VorleId>();
  auto id = windows::parse_vorle_id(**text);
  if (!id) return std::unexpected(id.error());
  return std::optional<core::VorleId>(*id);
}

}  // namespace brennoak::app::commands

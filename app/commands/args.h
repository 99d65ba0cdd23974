// Reading a page command's arguments: each key in the command's own order, with strict JSON
// types; the first missing or ill-typed key ends the command with the shell's one argument
// error, naming the key and the command. A missing string-or-null key is none. Any thread.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids/ids.h"

namespace brennoak::app::commands {

using Json = nlohmann::ordered_json;

class Args {
 public:
  Args(std::string command, const Json& args) : command_(std::move(command)), args_(args) {}

  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> strings(std::string_view key) const;
  // An array of strings where a missing or null key is an empty list.
  std::expected<std::vector<std::string>, std::string> strings_or_empty(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> string_or_null(std::string_view key) const;
  // A string key holding a vorle id; a bad id answers "not a vorle id".
  std::expected<core::VorleId, std::string> vorle_id(std::string_view key = "vorleId") const;
  std::expected<std::optional<core::VorleId>, std::string> vorle_id_or_null(
      std::string_view key = "vorleId") const;
  // The error of a state argument whose state was never registered.
  std::string missing_state(std::string_view key) const;

  const std::string& command() const { return command_; }

 private:
  const Json* find(std::string_view key) const;
  std::string error(std::string_view key, std::string_view reason) const;
  std::string command_;
  const Json& args_;
};

}  // namespace brennoak::app::commands

// brennoak-probe data-dir and secret set|get|delete|health: the data folder and the Secret
// Service as the program finds and uses them.
#include <cstdio>
#include <iostream>
#include <iterator>

#include "core/keys/keys.h"
#include "core/secret/secret.h"
#include "platform/encoding/hex.h"
#include "tools/probe/probe.h"

namespace {

using brennoak::core::SecretName;

constexpr const char* kSecretUsage =
    "secret set NAME (value on standard input) | get NAME | delete NAME | health";

// Checks the verb and its argument count before the Secret Service is opened, so a mistyped
// command never reaches it. Exit status 3 means that the entry does not exist, apart from the
// failures reported through probe::fail.
int secret(std::span<const std::string> args) {
  using namespace brennoak::core;
  if (args.empty()) return probe::usage(kSecretUsage);
  const std::string& verb = args[0];
  // Stays empty for health alone; set, get and delete may dereference it because a name that does
  // not parse has already returned.
  std::optional<SecretName> name;
  if (verb == "set" || verb == "get" || verb == "delete") {
    if (args.size() != 2) return probe::usage(kSecretUsage);
    name = SecretName::parse(args[1]);
    if (!name) return probe::fail("not an entry name: " + args[1]);
  } else if (verb != "health" || args.size() != 1) {
    return probe::usage(kSecretUsage);
  }
  auto store = open_secret_store(SecretBackend::secret_service());
  if (!store) return probe::fail(store.error().message());
  if (verb == "set") {
    // Reads raw bytes up to end of input and trims nothing: "printf abc" stores three bytes, "echo
    // abc" four, with the newline.
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> value(input.begin(), input.end());
    auto r = (*store)->set(*name, value);
    if (!r) return probe::fail(r.error().message());
    return 0;
  }
  if (verb == "get") {
    auto r = (*store)->get(*name);
    if (!r) return probe::fail(r.error().message());
    if (!r->has_value()) return 3;
    // Hex keeps a value with zero bytes or newlines on one line; the three bytes of "abc" print as
    // 616263.
    std::printf("%s\n", brennoak::encoding::to_hex(**r).c_str());
    return 0;
  }
  if (verb == "delete") {
    auto r = (*store)->delete_entry(*name);
    if (!r) return probe::fail(r.error().message());
    return 0;
  }
  // Only health gets this far, since each other accepted verb has returned above.
  auto r = keyring_health_check(**store);
  if (!r) return probe::fail(r.error().message());
  std::printf("ok\n");
  return 0;
}

int data_dir_command(std::span<const std::string> args) {
  if (!args.empty()) return probe::usage("data-dir");
  auto dir = brennoak::core::data_dir();
  if (!dir) return probe::fail(dir.error().message());
  std::printf("%s\n", dir->c_str());
  return 0;
}

probe::Registration secret_reg{"secret", kSecretUsage, secret};
probe::Registration data_dir_reg{"data-dir", "data-dir", data_dir_command};

}  // namespace

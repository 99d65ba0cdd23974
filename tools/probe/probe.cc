/*
 * Keeps the table of commands and runs the one named by the first argument. Registrations fill the
 * table before main starts; dispatch then looks the word up and returns the handler's status,
 * which fail and usage supply on errors.
 */
#include "tools/probe/probe.h"

#include <cstdio>
#include <map>

namespace probe {
namespace {
struct Entry {
  std::string usage;
  Handler handler;
};
std::map<std::string, Entry>& registry() {
  // Built on first use, because static registrations in other source files may run before any
  // static object of this one.
  static std::map<std::string, Entry> commands;
  return commands;
}
}  // namespace

Registration::Registration(std::string name, std::string usage, Handler handler) {
  // emplace keeps the first entry when a name is registered twice.
  registry().emplace(std::move(name), Entry{std::move(usage), std::move(handler)});
}

int fail(std::string_view message) {
  // A string_view need not end in a zero byte, so its length is passed as the precision.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

int usage(std::string_view usage_line) {
  std::fprintf(stderr, "usage: brennoak-probe %.*s\n", static_cast<int>(usage_line.size()),
               usage_line.data());
  return 2;
}

int dispatch(int argc, char** argv) {
  // The count is tested first, so argv[1] is read only when it exists.
  if (argc < 2 || registry().find(argv[1]) == registry().end()) {
    std::fprintf(stderr, "usage: brennoak-probe COMMAND ...\ncommands:\n");
    for (const auto& [name, entry] : registry()) {
      std::fprintf(stderr, "  %s\n", entry.usage.c_str());
    }
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return registry().at(argv[1]).handler(args);
}

}  // namespace probe

// The sub-commands of "brennoak-probe fsstore": each cmd_fsstore_*.cc adds its own with a static
// FsstoreSubcommand; the word itself is registered once, in cmd_fsstore_meta.cc.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "tools/probe/probe.h"

namespace probe {

struct FsstoreEntry {
  std::string usage;  // after "fsstore "
  Handler handler;    // gets the arguments after the sub-command word
};

inline std::map<std::string, FsstoreEntry>& fsstore_subcommands() {
  static std::map<std::string, FsstoreEntry> commands;
  return commands;
}

struct FsstoreSubcommand {
  FsstoreSubcommand(std::string name, std::string usage, Handler handler) {
    fsstore_subcommands().emplace(std::move(name),
                                  FsstoreEntry{std::move(usage), std::move(handler)});
  }
};

}  // namespace probe

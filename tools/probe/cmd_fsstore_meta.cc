// brennoak-probe fsstore: the file-system blob store. This file registers the word and its
// dispatcher, and "dump ROOT": every row of every table of ROOT/blobs.db as
// "table key-hex value-hex", in table then key order.
#include <cstdio>
#include <string>

#include "blobs/store/fs/meta/tables/tables.h"
#include "blobs/store/fs/options/options.h"
#include "platform/encoding/hex.h"
#include "tools/probe/fsstore_commands.h"

namespace {

constexpr const char* kFsstoreUsage = "fsstore SUBCOMMAND ... (fsstore dump ROOT, ...)";

int dump_command(std::span<const std::string> args) {
  if (args.size() != 1) return probe::usage("fsstore dump ROOT");
  auto rows = brennoak::blobs::fs::meta::dump_database(brennoak::blobs::fs::meta_db_path(args[0]));
  if (!rows) return probe::fail(rows.error().chain());
  for (const auto& row : *rows) {
    std::printf("%s %s %s\n", row.table.c_str(), brennoak::encoding::to_hex(row.key).c_str(),
                brennoak::encoding::to_hex(row.value).c_str());
  }
  return 0;
}

int fsstore_command(std::span<const std::string> args) {
  auto& subs = probe::fsstore_subcommands();
  if (args.empty() || subs.find(args[0]) == subs.end()) {
    std::fprintf(stderr, "usage:\n");
    for (const auto& [name, entry] : subs) {
      std::fprintf(stderr, "  brennoak-probe fsstore %s\n", entry.usage.c_str());
    }
    return 2;
  }
  return subs.at(args[0]).handler(args.subspan(1));
}

probe::FsstoreSubcommand dump_registration{"dump", "dump ROOT", dump_command};
probe::Registration fsstore_registration{"fsstore", kFsstoreUsage, fsstore_command};

}  // namespace

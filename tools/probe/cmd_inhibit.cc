// brennoak-probe inhibit: one sleep-inhibitor slot on the environment's system bus. Each input
// line "want" or "release" asks for the lock or gives it back, then prints "held N" (the
// descriptor kept) or "empty". End of input drops the slot.
#include <cstdio>
#include <iostream>
#include <string>

#include "app/inhibit/inhibit.h"
#include "platform/log/log.h"
#include "tools/probe/probe.h"

namespace {

namespace rt = brennoak::runtime;
namespace inhibit = brennoak::app::inhibit;

constexpr const char* kInhibitUsage = "inhibit";

int inhibit_command(std::span<const std::string> args) {
  if (!args.empty()) return probe::usage(kInhibitUsage);
  if (auto r = brennoak::log::init(); !r) return probe::fail(r.error().message());
  auto runtime = rt::Runtime::build({.workers = 1});
  if (!runtime) return probe::fail(runtime.error().message());
  inhibit::InhibitorSlot slot;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "want" || line == "release") {
      (*runtime)->block_on(inhibit::sleep_inhibitor(slot, line == "want"));
      if (slot.holds()) {
        std::printf("held %d\n", slot.fd());
      } else {
        std::printf("empty\n");
      }
    } else {
      std::printf("error not a wish: %s\n", line.c_str());
    }
    std::fflush(stdout);
  }
  slot.reset();
  return 0;
}

probe::Registration inhibit_reg{"inhibit", kInhibitUsage, inhibit_command};

}  // namespace

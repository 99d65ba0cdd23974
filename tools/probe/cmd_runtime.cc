// Probe commands for the runtime sizing and logging set-up.
#include <cstdio>
#include <cstdlib>

#include "platform/log/log.h"
#include "platform/runtime/threads.h"
#include "tools/probe/probe.h"

namespace {

using brennoak::log::Level;

std::optional<Level> level_of(const std::string& s) {
  if (s == "trace") return Level::Trace;
  if (s == "debug") return Level::Debug;
  if (s == "info") return Level::Info;
  if (s == "warn") return Level::Warn;
  if (s == "error") return Level::Error;
  return std::nullopt;
}

// log LEVEL TARGET MESSAGE: installs logging from the environment and writes one record.
probe::Registration log_cmd{"log", "log LEVEL TARGET MESSAGE", [](std::span<const std::string> a) {
  if (a.size() != 3 || !level_of(a[0])) return probe::usage("log LEVEL TARGET MESSAGE");
  if (auto r = brennoak::log::init(); !r) return probe::fail(r.error().message());
  brennoak::log::write(*level_of(a[0]), a[1], a[2], {brennoak::log::field("probe", 1)});
  return 0;
}};

// workers: sizes the runtimes as start-up does and prints the main count and the variable.
probe::Registration workers_cmd{"workers", "workers", [](std::span<const std::string> a) {
  if (!a.empty()) return probe::usage("workers");
  std::size_t main_count = brennoak::runtime::worker_thread_count();
  std::printf("%zu %s\n", main_count, std::getenv(brennoak::runtime::kWorkerThreadsVariable));
  return 0;
}};

}  // namespace

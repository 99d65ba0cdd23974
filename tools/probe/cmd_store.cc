// Probe commands for the state database.
#include "core/store/sqlite/open.h"
#include "platform/log/log.h"
#include "tools/probe/probe.h"

namespace {

// store open DIR: opens (creating and migrating) the state database in data folder DIR.
// Prints nothing on success; logging comes from the environment.
probe::Registration store_cmd{"store", "store open DIR", [](std::span<const std::string> a) {
                                if (a.size() != 2 || a[0] != "open")
                                  return probe::usage("store open DIR");
                                if (auto r = brennoak::log::init(); !r)
                                  return probe::fail(r.error().message());
                                auto store = brennoak::core::store::open_state_database(a[1]);
                                if (!store) return probe::fail(store.error().message());
                                return 0;
                              }};

}  // namespace

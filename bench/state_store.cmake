brennoak_bench(state_store_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_store_bench.cc
               DEPS brennoak_core_store_sqlite brennoak_core_vorle_folder PkgConfig::SODIUM)

brennoak_bench(commands_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_bench.cc
               DEPS brennoak_app_commands brennoak_core_store_sqlite brennoak_core_disk_turns
                    brennoak_core_secret brennoak_bench_support)

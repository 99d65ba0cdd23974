brennoak_bench(share_pass_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_pass_bench.cc
               DEPS brennoak_core_share brennoak_core_disk_turns brennoak_core_store_sqlite brennoak_runtime
                    brennoak_bench_support)

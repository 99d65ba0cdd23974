brennoak_bench(reports_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/reports_bench.cc
               DEPS brennoak_app_serving brennoak_core_report brennoak_core_store_sqlite
                 brennoak_core_ed25519 brennoak_bench_support brennoak_shell)

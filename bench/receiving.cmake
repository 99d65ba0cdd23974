brennoak_bench(receiving_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/receiving_bench.cc
               DEPS brennoak_app_receiving brennoak_blake3 brennoak_bench_support)

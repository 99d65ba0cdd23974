brennoak_bench(blake3_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/blake3_bench.cc
               DEPS brennoak_blake3 brennoak_verified brennoak_encoding brennoak_bench_support)

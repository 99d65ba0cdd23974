brennoak_bench(landing_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/landing_bench.cc
               DEPS brennoak_core_blob_landing brennoak_core_blob_made brennoak_runtime brennoak_bench_support)

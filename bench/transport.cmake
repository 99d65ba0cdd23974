brennoak_bench(transport_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_bench.cc
               DEPS brennoak_core_transport_peer brennoak_bench_support)

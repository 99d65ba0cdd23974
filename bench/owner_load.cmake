brennoak_bench(owner_load_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/owner_load_bench.cc
               DEPS brennoak_core_transport_peer brennoak_bench_support brennoak_handshake_flood)

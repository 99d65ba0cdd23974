brennoak_bench(made_store_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/made_store_bench.cc
               DEPS brennoak_core_transport_peer brennoak_bench_support)

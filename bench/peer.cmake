brennoak_bench(peer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_bench.cc DEPS brennoak_peer)

brennoak_bench(listing_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/listing_bench.cc
               DEPS brennoak_core_download_round brennoak_core_ed25519 brennoak_core_vorle_folder brennoak_bench_support)

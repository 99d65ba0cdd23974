brennoak_bench(receive_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/receive_bench.cc
               DEPS brennoak_core_download_folder brennoak_core_download_saved_paths)

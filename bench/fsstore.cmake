brennoak_bench(fsstore_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fsstore_bench.cc
               DEPS brennoak_blobs_fs_files brennoak_blobs_fs_delete_set brennoak_verified
                    brennoak_encoding brennoak_bench_support)

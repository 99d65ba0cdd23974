brennoak_bench(provider_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_bench.cc
               DEPS brennoak_blobs_provider brennoak_blobs_fs_store brennoak_blobs_api brennoak_verified
                    brennoak_blake3)

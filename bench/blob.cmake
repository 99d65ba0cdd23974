brennoak_bench(blob_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_bench.cc
               DEPS brennoak_core_manifest_catalogue brennoak_core_blob_made brennoak_core_blob_stream
                    PkgConfig::SODIUM)

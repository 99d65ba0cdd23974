brennoak_bench(fsstore_meta_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fsstore_meta_bench.cc
               DEPS brennoak_blobs_fs_meta PkgConfig::LMDB)

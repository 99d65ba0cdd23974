# The store-level benchmark needs the loaded store itself.
if(TARGET brennoak_blobs_fs_store)
  brennoak_bench(fsstore_store_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fsstore_store_bench.cc
                 DEPS brennoak_blobs_fs_store brennoak_blobs_api brennoak_verified
                      brennoak_bench_support)
endif()

# The store-level benchmark needs the loaded store itself, and the small blobs' case the options
# a download's batch store is opened with.
if(TARGET brennoak_blobs_fs_store AND TARGET brennoak_core_transport_peer)
  brennoak_bench(fsstore_store_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fsstore_store_bench.cc
                 DEPS brennoak_blobs_fs_store brennoak_blobs_api brennoak_verified
                      brennoak_core_transport_peer brennoak_bench_support)
endif()

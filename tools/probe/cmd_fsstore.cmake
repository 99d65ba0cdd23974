target_link_libraries(brennoak-probe PRIVATE brennoak_blobs_fs_store)
target_sources(brennoak-probe PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fsstore_session.cc)

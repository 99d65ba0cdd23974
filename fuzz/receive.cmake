# What an owner sends a receiver. The record answer's parser is built from its own source, so
# that the target needs the peer layer only, not the whole transport.
brennoak_fuzz(fuzz_record_response SOURCES ${CMAKE_CURRENT_LIST_DIR}/record_response_fuzz.cc
    ${PROJECT_SOURCE_DIR}/core/transport/peer/record_fetch.cc
  DEPS brennoak_peer brennoak_runtime brennoak_core_errors brennoak_core_manifest brennoak_core_ids)
brennoak_fuzz(fuzz_verified_get SOURCES ${CMAKE_CURRENT_LIST_DIR}/verified_get_fuzz.cc
  DEPS brennoak_blobs_get brennoak_blobs_store_mem brennoak_blobs_util brennoak_verified brennoak_blake3
    brennoak_runtime)

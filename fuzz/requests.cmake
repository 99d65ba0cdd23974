brennoak_fuzz(fuzz_get_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/get_request_fuzz.cc
  DEPS brennoak_blobs_provider)
brennoak_fuzz(fuzz_record_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/record_request_fuzz.cc
  DEPS brennoak_core_transport_peer_requests)
brennoak_fuzz(fuzz_report_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_request_fuzz.cc
  DEPS brennoak_core_transport_peer_requests brennoak_core_report PkgConfig::SODIUM)

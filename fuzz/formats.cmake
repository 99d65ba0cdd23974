brennoak_fuzz(fuzz_ticket SOURCES ${CMAKE_CURRENT_LIST_DIR}/ticket_fuzz.cc
  DEPS brennoak_core_ticket)
brennoak_fuzz(fuzz_manifest SOURCES ${CMAKE_CURRENT_LIST_DIR}/manifest_fuzz.cc
  DEPS brennoak_core_manifest)
brennoak_fuzz(fuzz_record SOURCES ${CMAKE_CURRENT_LIST_DIR}/record_fuzz.cc
  DEPS brennoak_core_manifest brennoak_core_ticket)
brennoak_fuzz(fuzz_report SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_fuzz.cc
  DEPS brennoak_core_report brennoak_blake3 PkgConfig::SODIUM)

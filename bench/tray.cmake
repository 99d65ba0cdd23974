brennoak_bench(tray_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_bench.cc
               DEPS brennoak_tray_service brennoak_siphash PkgConfig::SODIUM)

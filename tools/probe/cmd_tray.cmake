target_link_libraries(brennoak-probe PRIVATE brennoak_tray_service)
brennoak_shell_test(probe_tray_test ${CMAKE_CURRENT_LIST_DIR}/cmd_tray_test.sh)

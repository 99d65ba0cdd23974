brennoak_bench(drive_copy_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/drive_copy_bench.cc
               DEPS brennoak_core_drive brennoak_bench_support)

brennoak_bench(e2e_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_bench.cc DEPS brennoak_bench_support)
if(TARGET e2e_bench)
  # Drives the probe as two processes: built with it, found by its path.
  target_compile_definitions(e2e_bench PRIVATE BRENNOAK_PROBE="$<TARGET_FILE:brennoak-probe>")
  add_dependencies(e2e_bench brennoak-probe)
endif()

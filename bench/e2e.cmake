brennoak_bench(e2e_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_bench.cc DEPS brennoak_core_vorle_folder brennoak_bench_support)
if(TARGET e2e_bench)
  # Drives the probe as two processes: built with it, found by its path.
  target_compile_definitions(e2e_bench PRIVATE BRENNOAK_PROBE="$<TARGET_FILE:brennoak-probe>")
  add_dependencies(e2e_bench brennoak-probe)
  # The Syncthing side of the comparison: the shared tool beside the project's folder, unless
  # given here or in the environment at run time (same name).
  find_program(BRENNOAK_SYNCTHING_BENCH syncthing-bench
               HINTS ${PROJECT_SOURCE_DIR}/../shared/tools
               DOC "syncthing-bench, the Syncthing side of bench/e2e_bench")
  set(syncthing_bench "")
  if(BRENNOAK_SYNCTHING_BENCH)
    set(syncthing_bench "${BRENNOAK_SYNCTHING_BENCH}")
  endif()
  target_compile_definitions(e2e_bench PRIVATE BRENNOAK_SYNCTHING_BENCH="${syncthing_bench}")
endif()

# Shared pieces of the 1 GiB benchmarks (pattern, scratch folder, b3sum runs, summary).
if(BRENNOAK_BENCH)
  add_library(brennoak_bench_support STATIC ${CMAKE_CURRENT_LIST_DIR}/support/bench_support.cc)
  target_include_directories(brennoak_bench_support PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(brennoak_bench_support PUBLIC benchmark::benchmark)
endif()

# The shell benchmark (bench/shell_bench.sh, under Xvfb on a private bus) sets the program
# against this bare window of the same page.
if(BRENNOAK_BENCH)
  add_executable(shell_bare_window ${CMAKE_CURRENT_LIST_DIR}/shell_bare_window.cc)
  target_link_libraries(shell_bare_window PRIVATE brennoak_page brennoak_shell_gtk)
endif()

/*
 * Reads the access time with fstat and hands it back together with the new modification time in
 * one futimens call.
 */
#include "core/io/file_times.h"

#include <sys/stat.h>

#include <cerrno>

namespace brennoak::core {

int set_modification_time(int fd, const timespec& mtime) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  const timespec times[2] = {st.st_atim, mtime};
  if (::futimens(fd, times) != 0) return errno;
  return 0;
}

}  // namespace brennoak::core

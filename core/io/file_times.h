// Setting a file's modification time while leaving its access time as it is. Blocking; any
// thread.
#pragma once

#include <ctime>

namespace brennoak::core {

// Sets the open file's modification time and gives its access time back as fstat reads it now,
// rather than asking to leave it (UTIME_OMIT): exfat-fuse drops the whole change when the access
// time is left out. 0, or the errno of the call that failed.
int set_modification_time(int fd, const timespec& mtime);

}  // namespace brennoak::core

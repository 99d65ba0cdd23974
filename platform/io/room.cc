/*
 * Asks fstatfs for the type of the file system under fd; a failed call gives false.
 */
#include "platform/io/room.h"

#include <linux/magic.h>
#include <sys/statfs.h>

namespace brennoak::io {

bool takes_room_without_writing(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && (fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC);
}

}  // namespace brennoak::io

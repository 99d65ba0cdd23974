// Whether a file's room can be taken ahead (fallocate) without the file system writing it.
#pragma once

namespace brennoak::io {

// True on ext4 and XFS, which take room as unwritten blocks. Elsewhere it is not known to be
// free: a USB stick's FAT, for one, writes zeros over all the room it takes with the size.
bool takes_room_without_writing(int fd);

}  // namespace brennoak::io

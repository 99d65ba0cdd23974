// Another process holding an exclusive file lock, as a second copy of the program would.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace brennoak::testing {

class LockHolder {
 public:
  // Returns once the child holds the lock (the file and its folder are made when missing).
  explicit LockHolder(const std::filesystem::path& path);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace brennoak::testing

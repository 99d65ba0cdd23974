// What a benchmark's whole process spends: CPU seconds of all its threads and the futex calls
// they make (the cost of handing work between threads). Start the futex count in main before
// any thread is made: threads made later are counted, earlier ones are not. The count needs
// perf events (root, or perf_event_paranoid below 2); without them it reads -1.
#pragma once

#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace brennoak::bench {

inline double process_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

class FutexCounter {
 public:
  static FutexCounter& get() {
    static FutexCounter c;
    return c;
  }
  // Futex calls of this process's threads made since start; -1 when not counted.
  double read() const {
    if (fd_ < 0) return -1;
    std::uint64_t v = 0;
    if (::read(fd_, &v, sizeof v) != sizeof v) return -1;
    return double(v);
  }

 private:
  FutexCounter() {
    int id = tracepoint_id();
    if (id < 0) return;
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.config = static_cast<std::uint64_t>(id);
    attr.inherit = 1;
    attr.exclude_kernel = 0;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  static int tracepoint_id() {
    for (const char* base : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::string path = std::string(base) + "/events/syscalls/sys_enter_futex/id";
      if (FILE* f = std::fopen(path.c_str(), "r")) {
        int id = -1;
        if (std::fscanf(f, "%d", &id) != 1) id = -1;
        std::fclose(f);
        if (id >= 0) return id;
      }
    }
    return -1;
  }
  int fd_ = -1;
};

// CPU seconds and futex calls between construction and the reads.
struct ProcessSpend {
  double cpu0 = process_cpu_seconds();
  double futex0 = FutexCounter::get().read();
  double cpu() const { return process_cpu_seconds() - cpu0; }
  double futex() const {
    double now = FutexCounter::get().read();
    return now < 0 || futex0 < 0 ? -1 : now - futex0;
  }
};

}  // namespace brennoak::bench

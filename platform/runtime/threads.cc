/*
 * Works out how many threads the runtimes get, from the CPU affinity mask and an environment
 * variable, and names threads. worker_thread_count comes first at start-up: it keeps a variable
 * that parses and otherwise overwrites it with the processor count capped at 8, while its own
 * result is capped at 4. default_worker_count reads the same variable later, so it sees the value
 * settled then. Both judge the text through parse_worker_count.
 */
#include "platform/runtime/threads.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

namespace brennoak::runtime {
namespace {

// Decodes one UTF-8 code point; false on a malformed sequence.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so three bytes; a stray
  // continuation byte gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  cp = len == 1 ? b : len == 2 ? b & 0x1f : len == 3 ? b & 0x0f : b & 0x07;
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return false;
    cp = cp << 6 | (c & 0x3f);
  }
  // Refuses overlong forms: C0 AF decodes to 0x2F, below the 0x80 a two-byte sequence must reach.
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  i += len;
  return true;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

}  // namespace

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return 1;
}

std::optional<std::size_t> parse_worker_count(std::string_view value) {
  // Split into code points, checking UTF-8, and trim white space at both ends.
  std::vector<std::pair<std::size_t, char32_t>> cps;
  for (std::size_t i = 0; i < value.size();) {
    std::size_t start = i;
    char32_t cp;
    if (!next_code_point(value, i, cp)) return std::nullopt;
    cps.emplace_back(start, cp);
  }
  std::size_t first = 0, last = cps.size();
  while (first < last && is_white_space(cps[first].second)) ++first;
  while (last > first && is_white_space(cps[last - 1].second)) --last;
  if (first == last) return std::nullopt;
  std::size_t begin = cps[first].first;
  // Byte offset where the trimmed tail starts: for " 6 " begin is 1 and end is 2.
  std::size_t end = last == cps.size() ? value.size() : cps[last].first;
  std::string_view digits = value.substr(begin, end - begin);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::size_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A second sign, trailing text ("4x" stops at the x), overflow and zero all end here.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || n == 0) return std::nullopt;
  return n;
}

std::size_t worker_thread_count() {
  std::size_t n = available_processors();
  const char* current = std::getenv(kWorkerThreadsVariable);
  if (!current || !parse_worker_count(current)) {
    std::string text = std::to_string(std::min<std::size_t>(n, 8));
    // setenv can move the environment under a concurrent getenv, hence the call before other
    // threads start.
    setenv(kWorkerThreadsVariable, text.c_str(), 1);
  }
  return std::min<std::size_t>(n, 4);
}

std::size_t default_worker_count() {
  const char* current = std::getenv(kWorkerThreadsVariable);
  if (current) {
    if (auto n = parse_worker_count(current)) return *n;
  }
  return std::min<std::size_t>(available_processors(), 8);
}

void name_this_thread(std::string_view prefix, std::size_t n) {
  std::string name = std::string(prefix) + "-" + std::to_string(n);
  // Linux refuses longer names outright; the cut takes the tail, number included.
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace brennoak::runtime

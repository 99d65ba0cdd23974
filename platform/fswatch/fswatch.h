// A recursive file-system watcher on Linux inotify: watch a folder and every folder below it
// (folders made or moved in later are watched as they appear), unwatch it, and a handler called
// on the watcher's own thread with each event's kind or an error. Plain reads are not asked
// for. watch and unwatch may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace brennoak::fswatch {

enum class EventKind { Access, CloseWrite, Create, Modify, Remove, Other };

// An event's kind, or the watcher's error in its own words.
using Handler = std::function<void(const std::expected<EventKind, std::string>&)>;
// inotify_add_watch's form (a watch descriptor, or -1 with errno set); tests give one that
// refuses some folders as the watch limit would.
using AddWatch = std::function<int(int fd, const char* path, std::uint32_t mask)>;

class RecursiveWatcher {
 public:
  static std::expected<std::unique_ptr<RecursiveWatcher>, std::string> make(Handler handler,
                                                                            AddWatch add_watch = {});
  ~RecursiveWatcher();
  RecursiveWatcher(const RecursiveWatcher&) = delete;
  RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;

  // Watches the folder (or file) and, for a folder, every folder below it. A part of the tree
  // that cannot be watched (the watch limit, a folder gone meanwhile) fails the call with its
  // words; what could be watched stays watched until unwatch.
  std::expected<void, std::string> watch(const std::filesystem::path& root);
  void unwatch(const std::filesystem::path& root);
  // The words of a folder made later below the root that could not be watched, since the
  // root's last watch (which a new watch call clears); none while the tree is whole.
  std::optional<std::string> later_failure(const std::filesystem::path& root) const;
  // Folders watched now (for tests).
  std::size_t watch_count() const;

 private:
  RecursiveWatcher(int fd, int wake_fd, Handler handler, AddWatch add_watch);
  void run();
  std::expected<void, std::string> add_tree(const std::filesystem::path& root,
                                            const std::filesystem::path& dir, bool follow);
  void handle(const char* buffer, std::size_t length);

  int fd_;
  int wake_fd_;
  Handler handler_;
  AddWatch add_watch_;
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::map<int, std::pair<std::filesystem::path, std::filesystem::path>> dirs_;  // wd: root, dir
  std::map<std::filesystem::path, std::string> later_failures_;  // root: the first one's words
  std::thread thread_;
};

}  // namespace brennoak::fswatch

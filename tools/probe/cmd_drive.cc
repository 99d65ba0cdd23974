// brennoak-probe bookmarks add FOLDER NAME | remove FOLDER | has FOLDER: the GTK and KDE
// bookmark files as the application edits them.
#include <iostream>

#include "app/drive/drive.h"
#include "tools/probe/probe.h"

namespace {

constexpr const char* kUsage = "bookmarks add FOLDER NAME | remove FOLDER | has FOLDER";

int bookmarks(std::span<const std::string> args) {
  using namespace brennoak::app;
  if (args.size() == 3 && args[0] == "add") {
    auto r = drive::add_bookmarks(args[1], args[2]);
    return r ? 0 : probe::fail(r.error().chain_text());
  }
  if (args.size() == 2 && args[0] == "remove") {
    auto r = drive::remove_bookmarks(args[1]);
    return r ? 0 : probe::fail(r.error().chain_text());
  }
  if (args.size() == 2 && args[0] == "has") {
    std::cout << (drive::has_bookmark(args[1]) ? "mounted" : "ejected") << "\n";
    return 0;
  }
  return probe::usage(kUsage);
}

probe::Registration reg("bookmarks", kUsage, bookmarks);

}  // namespace

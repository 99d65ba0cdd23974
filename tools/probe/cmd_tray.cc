// Probe command for the tray service: a demo tray object on the session bus.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/runtime/runtime.h"
#include "tools/probe/probe.h"
#include "tray_service/lib.h"

namespace {

using namespace brennoak::tray_service;

std::mutex out_mutex;
void say(const std::string& line) {
  // Held over the text, the newline and the flush, so that lines from tray callbacks and from the
  // input loop can't mix.
  std::lock_guard l(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Labels by flattened position: 1 A, 2 separator, 3 S, 4 X, 5 Y, 6 P, 7 Q, 8 Z, then added items.
class DemoTray final : public TrayObject {
 public:
  std::string title_ = "Demo";
  Status status_ = Status::Active;
  // The index is the flattened menu position. Slots 0 and 2 are blanks that menu() never reads;
  // they only keep the others in step, so removing one would shift every label after it.
  std::vector<std::string> labels_ = {"", "A", "", "S", "X", "Y", "P", "Q", "Z"};

  std::string id() const override { return "demo"; }
  std::string title() const override { return title_; }
  Status status() const override { return status_; }
  std::vector<Icon> icon_pixmap() const override { return {}; }
  ToolTip tool_tip() const override { return {"", {}, "Demo", ""}; }
  bool menu_on_activate() const override { return false; }
  void activate(std::int32_t x, std::int32_t y) override {
    say("activate " + std::to_string(x) + " " + std::to_string(y));
  }
  void secondary_activate(std::int32_t x, std::int32_t y) override {
    say("secondary_activate " + std::to_string(x) + " " + std::to_string(y));
  }
  void scroll(std::int32_t delta, Orientation o) override {
    say("scroll " + std::to_string(delta) +
        (o == Orientation::Horizontal ? " horizontal" : " vertical"));
  }
  void provide_xdg_activation_token(std::string token) override { say("token " + token); }

  // Builds the whole menu anew from labels_ at each call, so a changed label shows up the next
  // time the menu is asked for.
  std::vector<MenuItem> menu() const override {
    auto standard = [](const std::string& label) {
      StandardItem s;
      s.label = label;
      // The label is captured by value because the item outlives this call. An item built before a
      // rename still prints the label it was built with.
      s.on_click = [label](TrayObject&) { say("clicked " + label); };
      return s;
    };
    std::vector<MenuItem> top;
    top.push_back(standard(labels_[1]));
    top.push_back(Separator{});
    SubMenu sub;
    sub.label = labels_[3];
    sub.submenu.push_back(standard(labels_[4]));
    CheckmarkItem y;
    y.label = labels_[5];
    y.checked = true;
    std::string ylabel = labels_[5];
    y.on_click = [ylabel](TrayObject&) { say("clicked " + ylabel); };
    sub.submenu.push_back(std::move(y));
    top.push_back(std::move(sub));
    RadioGroup group;
    // The choice isn't stored: selecting Q prints "selected 1", and the next menu built starts at
    // 0 again.
    group.selected = 0;
    group.options.push_back(RadioItem{.label = labels_[6]});
    group.options.push_back(RadioItem{.label = labels_[7]});
    group.on_select = [](TrayObject&, std::size_t i) { say("selected " + std::to_string(i)); };
    top.push_back(std::move(group));
    // Z and whatever "add" appended come last. The first added item gets position 9.
    for (std::size_t i = 8; i < labels_.size(); ++i) top.push_back(standard(labels_[i]));
    return top;
  }
};

const char* kUsage = "tray-demo";

probe::Registration tray_demo_cmd{"tray-demo", kUsage, [](std::span<const std::string> a) {
  if (!a.empty()) return probe::usage(kUsage);
  auto rt = brennoak::runtime::Runtime::build({.workers = 2, .thread_name = "tray-demo"});
  if (!rt) return probe::fail(rt.error().message());
  using Started = std::optional<std::expected<TrayHandle, TrayServiceError>>;
  auto start = [](brennoak::runtime::Runtime* r) -> brennoak::runtime::Task<Started> {
    auto task = spawn_tray_service(*r, std::make_unique<DemoTray>());
    co_return co_await std::move(task);
  };
  Started started = (*rt)->block_on(start(rt->get()));
  // Tests the expected inside the optional, so a service that didn't start ends the command with
  // status 1.
  if (!*started) {
    std::fprintf(stderr, "%s\n", (*started).error().message().c_str());
    return 1;
  }
  TrayHandle handle = std::move(**started);
  // The number just used is one below the next: with process 4321 and a next number of 2, the line
  // ends in 4321-1.
  say("name org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
      std::to_string(next_service_number() - 1));
  std::string line;
  while (std::getline(std::cin, line)) {
    auto space = line.find(' ');
    // Without a space the position is npos, and substr then takes the whole line as the word.
    std::string word = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    // Each branch only prepares a change. It runs later through handle.update, since the tray
    // object was moved into the service.
    std::function<bool(DemoTray&)> change;
    if (word == "title") {
      change = [rest](DemoTray& t) { t.title_ = rest; return true; };
    } else if (word == "status" && (rest == "Passive" || rest == "Active" || rest == "NeedsAttention")) {
      Status s = rest == "Passive" ? Status::Passive
                 : rest == "Active" ? Status::Active
                                    : Status::NeedsAttention;
      change = [s](DemoTray& t) { t.status_ = s; return true; };
    } else if (word == "label") {
      auto sp = rest.find(' ');
      std::size_t pos = 0;
      try {
        // Text that isn't a number becomes position 0, which the change below refuses.
        pos = std::stoul(rest.substr(0, sp));
      } catch (...) {
        pos = 0;
      }
      std::string text = sp == std::string::npos ? "" : rest.substr(sp + 1);
      change = [pos, text](DemoTray& t) {
        // The range is tested inside the change because only there can the current labels be seen.
        // With the nine slots at the start, 9 is refused until an item is added.
        if (pos == 0 || pos >= t.labels_.size()) return false;
        t.labels_[pos] = text;
        return true;
      };
    } else if (word == "add") {
      change = [rest](DemoTray& t) { t.labels_.push_back(rest); return true; };
    } else {
      std::fprintf(stderr, "unknown input: %s\n", line.c_str());
      continue;
    }
    // The cast holds because the object handed to spawn_tray_service above is a DemoTray.
    auto run = [change](TrayObject& t) { return change(static_cast<DemoTray&>(t)); };
    // Waits for the update before the next line is read, so changes are made in the order of the
    // input.
    auto done = (*rt)->block_on(handle.update(run));
    if (!done) return probe::fail("the tray service is gone");
    say("updated");
  }
  return 0;
}};

}  // namespace

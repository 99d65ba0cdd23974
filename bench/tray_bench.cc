// The tray service's update that finds nothing changed and GetLayout of the whole menu, for 45
// and 405 entries with a 64 x 64 icon; anchored by libsodium's SipHash-2-4 over the icon's
// 16,384 bytes against our SipHash-1-3 in the same run.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "platform/siphash/siphash.h"
#include "tray_service/dbus_interface.h"
#include "tray_service/service.h"

namespace {

using namespace brennoak::tray_service;

// Returns the same bytes on every call, so both hash benchmarks read equal input and the tray's
// icon is the same at each update.
std::vector<std::uint8_t> icon_bytes() {
  std::vector<std::uint8_t> b(64 * 64 * 4);
  // The factor is odd, so the bytes pass through all 256 values before they repeat: 7, 138, 13 and
  // so on.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

// Menus shaped like the application's: per vorle a line and a submenu of three entries.
class BenchTray final : public TrayObject {
 public:
  explicit BenchTray(std::size_t entries) : entries_(entries) {}
  std::string id() const override { return "bench"; }
  std::string title() const override { return "Bench"; }
  std::vector<Icon> icon_pixmap() const override { return {Icon{64, 64, icon_bytes()}}; }
  ToolTip tool_tip() const override { return {"", {}, "Bench", ""}; }
  bool menu_on_activate() const override { return true; }
  void activate(std::int32_t, std::int32_t) override {}
  void provide_xdg_activation_token(std::string) override {}
  std::vector<MenuItem> menu() const override {
    std::vector<MenuItem> top;
    std::size_t made = 0;
    // Each pass adds four entries, a submenu line and its three children, and the loop stops when
    // a full group no longer fits. With 45 entries that makes 11 submenus (44 entries), with 405
    // it makes 101.
    for (std::size_t v = 0; made + 4 <= entries_; ++v, made += 4) {
      SubMenu s;
      s.label = "Vorle number " + std::to_string(v);
      for (const char* l : {"Share…", "Mount", "Stop sharing"}) {
        StandardItem i;
        i.label = l;
        i.on_click = [](TrayObject&) {};
        s.submenu.push_back(std::move(i));
      }
      top.push_back(std::move(s));
    }
    // Fills the remainder, at most three lines, so that the total equals entries_: one "Quit" for
    // 45 as for 405.
    for (; made < entries_; ++made) top.push_back(StandardItem{.label = "Quit"});
    return top;
  }

 private:
  std::size_t entries_;
};

// Reports success at once and sends nothing, so no bus traffic enters the measured time.
class NullSink final : public SignalSink {
 public:
  std::expected<void, DbusError> served(std::string_view) const override { return {}; }
  std::expected<void, DbusError> emit(const std::string&, const std::string&, const std::string&,
                                      Variant) override {
    return {};
  }
};

void BM_UpdateNothingChanged(benchmark::State& st) {
  // The root counts: entries + 1 flattened positions.
  auto shared = new_service_state(std::make_unique<BenchTray>(static_cast<std::size_t>(st.range(0))));
  // The lock is taken once before the timed loop and held through it, which keeps its cost out of
  // the figures.
  auto guard = *shared->lock.try_lock();
  auto& s = shared->locked(guard);
  NullSink sink;
  for (auto _ : st) {
    auto r = announce_changes(s, sink);
    benchmark::DoNotOptimize(r);
  }
  // The flattened menu also holds the root, so one is taken off: 46 positions give "45 entries".
  st.SetLabel(std::to_string(s.flattened_menu.size() - 1) + " entries");
}
BENCHMARK(BM_UpdateNothingChanged)->Arg(45)->Arg(405)->Unit(benchmark::kMicrosecond);

void BM_GetLayoutWholeMenu(benchmark::State& st) {
  auto shared = new_service_state(std::make_unique<BenchTray>(static_cast<std::size_t>(st.range(0))));
  auto guard = *shared->lock.try_lock();
  auto& s = shared->locked(guard);
  for (auto _ : st) {
    // As in the DBusMenu protocol, parent 0 is the root, depth -1 sets no limit and an empty
    // property list asks for all properties.
    auto r = get_layout(s, 0, -1, {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetLayoutWholeMenu)->Arg(45)->Arg(405)->Unit(benchmark::kMicrosecond);

void BM_SodiumSipHash24Icon(benchmark::State& st) {
  // SkipWithError does not leave the function; it makes the range-for loop below run no
  // iterations.
  if (sodium_init() < 0) st.SkipWithError("libsodium did not start");
  auto bytes = icon_bytes();
  unsigned char key[crypto_shorthash_siphash24_KEYBYTES] = {};
  unsigned char out[8];
  for (auto _ : st) {
    crypto_shorthash_siphash24(out, bytes.data(), bytes.size(), key);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes.size()));
}
BENCHMARK(BM_SodiumSipHash24Icon)->Unit(benchmark::kMicrosecond);

void BM_OurSipHash13Icon(benchmark::State& st) {
  auto bytes = icon_bytes();
  for (auto _ : st) {
    // The 1 and 3 are the compression and finalization rounds of SipHash-1-3.
    auto h = brennoak::siphash::siphash(0, 0, 1, 3, bytes);
    benchmark::DoNotOptimize(h);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes.size()));
}
BENCHMARK(BM_OurSipHash13Icon)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// brennoak-probe commands for saving received files: a savable name, the plan of a receive into
// a folder, landing a temporary file, the partial folder and the received mark. A refusal prints
// the error's message on standard error and exits with 1.
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/download/files/files.h"
#include "core/download/folder/folder.h"
#include "core/download/saved_names/saved_names.h"
#include "platform/encoding/hex.h"
#include "platform/log/log.h"
#include "tools/probe/probe.h"

namespace {

namespace core = brennoak::core;
namespace dl = brennoak::core::download;
namespace enc = brennoak::encoding;
using json = nlohmann::json;

void print_line(const std::string& s) { std::printf("%s\n", s.c_str()); }

// Prints the reason itself when logging cannot start, so a caller just returns 1. The commands
// call it after checking their arguments, which lets a usage error be reported without logging
// having been set up.
bool start_logging() {
  if (auto r = brennoak::log::init(); !r) {
    probe::fail(r.error().message());
    return false;
  }
  return true;
}

// Accepts decimal digits and nothing else: from_chars takes no leading space or sign for an
// unsigned value, reports overflow through ec, and has to stop exactly at the end. "12x" stops at
// the x and is refused, as is 18446744073709551616, one more than the largest value.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// ---- savable-name ----

constexpr const char* kSavableUsage = "savable-name [--windows] NAME";

int savable_command(std::span<const std::string> args) {
  bool windows = false;
  // The flag counts only in first place and is then cut off, so exactly one argument must be left.
  // "--windows" alone is therefore a usage error, while "--windows --windows" asks about a file
  // with that name.
  if (!args.empty() && args[0] == "--windows") {
    windows = true;
    args = args.subspan(1);
  }
  if (args.size() != 1) return probe::usage(kSavableUsage);
  if (!start_logging()) return 1;
  print_line(dl::savable_name(args[0], windows));
  return 0;
}

// ---- receive-plan ----

constexpr const char* kPlanUsage =
    "receive-plan FOLDER MANIFEST_JSON --cipher-key HEX64 --prefix-key HEX64 [--none] [--records JSON] "
    "[--left-out NAME...]";

// Reads a hex string of exactly N bytes, so N = 32 wants 64 digits. A missing key, a value that is
// not a string and a wrong length all leave as exceptions derived from std::exception; call it
// inside a try block that turns them into a refusal.
template <std::size_t N>
std::array<std::uint8_t, N> hex_field(const json& j, const char* name) {
  auto b = enc::from_hex_array<N>(j.at(name).get<std::string>());
  if (!b) throw std::invalid_argument(std::string("“") + name + "” must be " + std::to_string(2 * N) + " hex digits");
  return *b;
}

int plan_command(std::span<const std::string> args) {
  if (args.size() < 2) return probe::usage(kPlanUsage);
  const std::filesystem::path folder = args[0];
  std::optional<std::array<std::uint8_t, 32>> cipher_key, prefix_key;
  bool none = false;
  std::string records_text = "[]";
  std::vector<std::string> left_out;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that takes a value matches only if another argument follows. A trailing
    // "--cipher-key" falls through to the usage error, and args[++i] cannot run past the end.
    if ((a == "--cipher-key" || a == "--prefix-key") && i + 1 < args.size()) {
      auto key = enc::from_hex_array<32>(args[++i]);
      if (!key) return probe::fail(a + " must be 64 hex digits");
      (a == "--cipher-key" ? cipher_key : prefix_key) = *key;
    } else if (a == "--none") {
      none = true;
    } else if (a == "--records" && i + 1 < args.size()) {
      records_text = args[++i];
    } else if (a == "--left-out") {
      while (i + 1 < args.size() && !args[i + 1].starts_with("--")) left_out.push_back(args[++i]);
    } else {
      return probe::usage(kPlanUsage);
    }
  }
  // Both keys are required even with --none, where they go unused. This check is also what makes
  // the dereferences at the choice of cipher valid.
  if (!cipher_key || !prefix_key) return probe::usage(kPlanUsage);
  if (!start_logging()) return 1;
  core::Manifest m;
  std::vector<core::store::DownloadedFile> rows;
  try {
    const json j = json::parse(args[1]);
    m.name = j.value("name", std::string());
    m.partial = j.value("partial", false);
    // A missing "entries" counts as an empty list, and "name" and "partial" have defaults too.
    // Inside an entry the four fields are read with at() and must be present.
    for (const auto& e : j.value("entries", json::array())) {
      core::ManifestEntry entry;
      entry.path = e.at("path").get<std::string>();
      entry.size = e.at("size").get<std::uint64_t>();
      entry.mtime = e.at("mtime").get<std::uint64_t>();
      entry.blob_hash.bytes = hex_field<32>(e, "hash");
      m.entries.push_back(std::move(entry));
    }
  } catch (const std::exception& e) {
    return probe::fail(std::string("bad manifest JSON: ") + e.what());
  }
  // The manifest is checked before the plan is made, so a refused one never reaches
  // prepare_folder_receive. Records are parsed after it, which means a bad manifest is reported
  // first when both are bad.
  if (auto checked = core::check_manifest(m); !checked) return probe::fail(checked.error().message());
  try {
    for (const auto& r : json::parse(records_text)) {
      core::store::DownloadedFile row;
      row.path = r.at("path").get<std::string>();
      row.saved_as = r.at("saved_as").get<std::string>();
      row.size = r.at("size").get<std::uint64_t>();
      row.mtime_ns = r.at("mtime_ns").get<std::uint64_t>();
      row.ctime_ns = r.at("ctime_ns").get<std::uint64_t>();
      row.blob_hash.bytes = hex_field<32>(r, "blob_hash");
      rows.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    return probe::fail(std::string("bad records JSON: ") + e.what());
  }
  auto cipher = none ? core::make_none_cipher() : core::make_xchacha_cipher(*cipher_key, *prefix_key);
  auto r = dl::prepare_folder_receive(folder, m, rows, left_out, cipher);
  if (!r) return probe::fail(r.error().message());
  print_line(std::string(r->rules.case_insensitive ? "case-insensitive" : "case-sensitive") +
             (r->rules.windows ? "\twindows" : ""));
  // The states, the saved names and the manifest's entries are parallel lists, so index i means
  // the same file in each. Where no saved name was chosen, the manifest path is printed.
  for (std::size_t i = 0; i < r->states.size(); ++i) {
    const std::string& place = r->saved[i] ? *r->saved[i] : m.entries[i].path;
    print_line(std::string(dl::place_state_word(r->states[i].kind)) + "\t" + place);
  }
  // From here each row starts with a fixed word and a tab, which tells the kinds of row apart. The
  // rows above start with the word for the state of the place.
  for (const auto& l : r->lines) print_line("line\t" + l.path + "\t" + l.saved_as + "\t" + std::to_string(l.files));
  for (const auto& t : r->left_out_totals) {
    print_line("left-out\t" + t.name + "\t" + std::to_string(t.files) + "\t" + std::to_string(t.bytes));
  }
  for (const auto& n : r->new_records) print_line("new\t" + n.path + "\t" + n.saved_as);
  for (const auto& f : r->forget) print_line("forget\t" + f);
  print_line("staying\t" + std::to_string(r->staying_records));
  return 0;
}

// ---- land ----

constexpr const char* kLandUsage = "land FOLDER PLACE TEMP [--own-copy SIZE:MTIME_NS:CTIME_NS]";

int land_command(std::span<const std::string> args) {
  if (args.size() != 3 && args.size() != 5) return probe::usage(kLandUsage);
  // Without --own-copy the place is expected to be free. With it, the caller states the stamp of
  // the file it expects to find there.
  dl::PlaceState expected{dl::PlaceState::Free};
  if (args.size() == 5) {
    if (args[3] != "--own-copy") return probe::usage(kLandUsage);
    std::string_view s = args[4];
    auto a = s.find(':');
    // The second search runs only if a first colon was found, because npos + 1 would wrap to 0 and
    // search from the start again. For "10:20:30", a is 2 and b is 5, giving "10", "20" and "30".
    // A fourth part stays in the last piece and fails in parse_u64.
    auto b = a == std::string_view::npos ? a : s.find(':', a + 1);
    if (b == std::string_view::npos) return probe::usage(kLandUsage);
    auto size = parse_u64(s.substr(0, a));
    auto mtime = parse_u64(s.substr(a + 1, b - a - 1));
    auto ctime = parse_u64(s.substr(b + 1));
    if (!size || !mtime || !ctime) return probe::usage(kLandUsage);
    expected = dl::PlaceState::own_copy(dl::FileStamp{*size, *mtime, *ctime});
  }
  if (!start_logging()) return 1;
  auto r = dl::partial_path(args[1], args[2], args[0], expected);
  if (!r) return probe::fail(r.error().message());
  // There are two levels of result: an error exits with 1, while an empty value means the file was
  // not landed and still exits with 0. A script has to read the output to tell the two good
  // endings apart.
  if (!r->has_value()) {
    print_line("not landed");
  } else {
    print_line("landed " + std::to_string((*r)->size) + " " + std::to_string((*r)->mtime_ns) + " " +
               std::to_string((*r)->ctime_ns));
  }
  return 0;
}

// ---- partial-folder, received-mark ----

constexpr const char* kPartialUsage = "partial-folder FOLDER [--mark HEX64]";

int partial_command(std::span<const std::string> args) {
  // Stays empty without --mark and is handed on like that, so the callee can tell a call without
  // an id from one with an id.
  std::optional<std::array<std::uint8_t, 32>> id;
  if (args.size() == 3 && args[1] == "--mark") {
    id = enc::from_hex_array<32>(args[2]);
    if (!id) return probe::fail("the vorle id must be 64 hex digits");
  } else if (args.size() != 1) {
    return probe::usage(kPartialUsage);
  }
  if (!start_logging()) return 1;
  auto r = dl::prepare_partial_folder(args[0], id);
  if (!r) return probe::fail(r.error().message());
  print_line(r->string());
  return 0;
}

constexpr const char* kMarkUsage = "received-mark write|check|remove FOLDER HEX64";

int mark_command(std::span<const std::string> args) {
  if (args.size() != 3) return probe::usage(kMarkUsage);
  // The id is decoded before the verb is looked at, so a bad id is reported even if the verb is
  // unknown as well.
  auto id = enc::from_hex_array<32>(args[2]);
  if (!id) return probe::fail("the vorle id must be 64 hex digits");
  if (!start_logging()) return 1;
  if (args[0] == "write") {
    auto r = dl::write_received_mark(args[1], *id);
    // The path of the mark is put in front of the error's own message, so the output names the
    // file concerned.
    if (!r) return probe::fail("I/O error on " + (std::filesystem::path(args[1]) / dl::kReceivedName).string() +
                               ": " + r.error().message());
    return 0;
  }
  if (args[0] == "check") {
    // The answer is the printed word; the exit status is 0 for "false" too.
    print_line(dl::has_received_mark(args[1], *id) ? "true" : "false");
    return 0;
  }
  if (args[0] == "remove") {
    dl::remove_received_mark(args[1], *id);
    return 0;
  }
  return probe::usage(kMarkUsage);
}

// No code here calls the commands directly. Each registration object ties a command word to its
// usage text and function, so a new command needs one as well.
probe::Registration savable_registration{"savable-name", kSavableUsage, savable_command};
probe::Registration plan_registration{"receive-plan", kPlanUsage, plan_command};
probe::Registration land_registration{"land", kLandUsage, land_command};
probe::Registration partial_registration{"partial-folder", kPartialUsage, partial_command};
probe::Registration mark_registration{"received-mark", kMarkUsage, mark_command};

}  // namespace

/*
 * Checks the name rules through tables and single calls, mostly with both settings of the windows
 * flag. Each repaired name is compared with its exact expected text and is also put back through
 * name_problem, so that a repair cannot yield a name that needs another one. The last test sends
 * the log to a string stream and counts the warnings given when savable_name falls back to "_".
 */
#include "core/download/saved_names/saved_names.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "platform/log/log.h"

namespace brennoak::core::download {
namespace {

std::string rep(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string name;
  bool windows;
  std::string expected;
};

// The long names at the end reach the cut to 247 units. An extension of 131 units, dot included,
// is more than half of that, so the name is cut straight through. 300 two-byte letters keep 123,
// which is 246 bytes, as half a letter is never kept. 200 emoji at two UTF-16 units each also keep
// 123.
TEST(SavableName, RepairsTable) {
  const std::string sup1 = "com\u00B9";
  const Case cases[] = {
      {"report.txt", false, "report.txt"},
      {"report.txt", true, "report.txt"},
      {"C:", false, "C_"},
      {"C:", true, "C_"},
      {"c:stuff", false, "c_stuff"},
      {"d:notes", true, "d_notes"},
      {"1:x", false, "1:x"},
      {"\u00E9:", false, "\u00E9:"},
      {"a<b>.txt", false, "a<b>.txt"},
      {"name.", false, "name."},
      {"a<b>.txt", true, "a_b_.txt"},
      {"name.", true, "name"},
      {"CON", true, "CON_"},
      {"nul.tar.gz", true, "nul_.tar.gz"},
      {"COM1.txt", true, "COM1_.txt"},
      {"aux .log", true, "aux _.log"},
      {sup1, true, sup1 + "_"},
      {"com0", true, "com0"},
      {"lpt10", true, "lpt10"},
      {" con", true, " con"},
      {"prn...", true, "prn_"},
      {"   ", true, "_"},
      {"tab\there", true, "tab_here"},
      {".", true, "_"},
      {"..", true, "_"},
      {"", true, "_"},
      {rep("x", 296) + ".pdf", false, rep("x", 243) + ".pdf"},
      {rep("x", 169) + "." + rep("e", 130), false, (rep("x", 169) + "." + rep("e", 130)).substr(0, 247)},
      {rep("\u00E9", 300), false, rep("\u00E9", 123)},
      {rep("\U0001F600", 200), true, rep("\U0001F600", 123)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(savable_name(c.name, c.windows), c.expected) << c.name << " windows=" << c.windows;
    EXPECT_FALSE(name_problem(savable_name(c.name, c.windows), c.windows)) << c.name;
  }
}

// Some names here break more than one rule, and the expected text shows which is reported. "C:x"
// also holds a forbidden colon, but the drive check comes earlier.
TEST(SavableName, ProblemsInOrder) {
  EXPECT_EQ(name_problem("a/b", false), "it is not a plain file or folder name here");
  EXPECT_EQ(name_problem("C:x", true), "it looks like a Windows drive");
  EXPECT_EQ(name_problem(rep("x", 256), false), "the name is too long for this computer");
  EXPECT_FALSE(name_problem(rep("x", 255), false));
  EXPECT_FALSE(name_problem(rep("\u00E9", 200), true));  // 200 units, 400 bytes
  EXPECT_EQ(name_problem(rep("\u00E9", 200), false), "the name is too long for this computer");
  EXPECT_EQ(name_problem("a?b", true), "it contains a character Windows does not allow in names");
  EXPECT_EQ(name_problem("a\u0085b", true), "it contains a character Windows does not allow in names");
  EXPECT_EQ(name_problem("a ", true), "Windows drops a trailing dot or space from names");
  EXPECT_EQ(name_problem("Lpt3.x", true), "it is a reserved device name on Windows");
  EXPECT_FALSE(name_problem("a\u0085b", false));
}

TEST(SavableName, CutDropsTrailingJoiners) {
  // "a" + ZWJ (3 bytes) + "b": a cut at 4 bytes keeps "a" + ZWJ, then drops the joiner.
  EXPECT_EQ(cut_name("a\u200Db", 4, false), "a");
  // "a", U+FE0F and the joiner fill exactly 7 bytes. The joiner is dropped first and then the
  // selector it uncovers, so both turns of the loop are needed.
  EXPECT_EQ(cut_name("a\uFE0F\u200Db", 7, false), "a");
  // The first character needs 2 bytes and the limit is 1, so nothing is kept.
  EXPECT_EQ(cut_name("\u00E9", 1, false), "");
  EXPECT_EQ(cut_name("abc", 10, false), "abc");
}

TEST(SavableName, MarkerEscapes) {
  EXPECT_EQ(escape_marker_name(".brennoak-partial"), "_.brennoak-partial");
  EXPECT_EQ(escape_marker_name(".Brennoak-Here"), "_.Brennoak-Here");
  EXPECT_EQ(escape_marker_name(".brennoak-"), "_.brennoak-");
  EXPECT_FALSE(escape_marker_name("brennoak-x"));
  EXPECT_FALSE(escape_marker_name("x.brennoak-y"));
  // Without the final hyphen the name is shorter than the prefix, so it is returned as needing no
  // escape.
  EXPECT_FALSE(escape_marker_name(".brennoak"));
}

TEST(SavableName, UnsavableNamesWarnOnlyWithoutWindowsRules) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  ASSERT_TRUE(log::init_with(*log::Filter::parse("warn"), false, sink));
  // These three pass through the repairs unchanged without Windows rules, so each one reaches the
  // fallback and logs once.
  for (auto n : {".", "..", ""}) EXPECT_EQ(savable_name(n, false), "_");
  const std::string text = out.str();
  const std::string msg = "a name no rule could make savable; saved as \"_\"";
  std::size_t count = 0;
  for (auto p = text.find(msg); p != std::string::npos; p = text.find(msg, p + 1)) ++count;
  EXPECT_EQ(count, 3u);
  // Emptying the stream makes the last check see only what the Windows calls log. There the dots
  // are trimmed away and the empty name becomes "_" as an ordinary repair, with no warning.
  out.str("");
  for (auto n : {".", "..", ""}) EXPECT_EQ(savable_name(n, true), "_");
  EXPECT_EQ(out.str().find(msg), std::string::npos);
  log::reset_for_tests();
}

}  // namespace
}  // namespace brennoak::core::download

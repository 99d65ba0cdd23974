/*
 * Pins the byte layout of a report body and the words used for its enums, by comparing encoder
 * output with literal bytes and feeding the decoder both good and damaged input. The literals fix
 * the field order: counter, seq, state, everything, kind, then the optional name. A change that
 * shifts any of these bytes breaks the tests even if encoder and decoder still agree with each
 * other.
 */
#include <gtest/gtest.h>

#include "core/report/report.h"

namespace brennoak::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ReportBody, EncodesTheDocumentedLayout) {
  Report r;
  r.counter = 1;
  r.seq = 1;
  r.state = ReportState::up_to_date();
  r.everything = true;
  r.kind = ComputerKind::Linux;
  EXPECT_EQ(encode_report_body(r), (Bytes{1, 1, 1, 1, 2, 0}));

  // Only some states carry a second byte: downloading(42) gives 0, 42 and waiting(FolderMissing)
  // gives 2, 2, while up_to_date is the lone 1. A name is a marker 1, its length 3 and its bytes;
  // no name is a lone 0.
  r.state = ReportState::downloading(42);
  r.name = "Ann";
  EXPECT_EQ(encode_report_body(r), (Bytes{1, 1, 0, 42, 1, 2, 1, 3, 'A', 'n', 'n'}));
  r.state = ReportState::waiting(WaitReason::FolderMissing);
  r.everything = false;
  r.name.reset();
  EXPECT_EQ(encode_report_body(r), (Bytes{1, 1, 2, 2, 0, 2, 0}));
}

TEST(ReportBody, RoundTripsEveryState) {
  for (ReportState s : {ReportState::downloading(0), ReportState::downloading(99),
                        ReportState::up_to_date(), ReportState::waiting(WaitReason::SenderAway),
                        ReportState::waiting(WaitReason::Other), ReportState::paused(),
                        ReportState::forgotten()}) {
    Report r;
    // Both numbers are too large for one byte, so the multi-byte form is exercised too.
    r.counter = ~0ull;
    r.seq = 300;
    r.state = s;
    r.kind = ComputerKind::Macos;
    r.name = "Z\u00fcrich";
    EXPECT_EQ(decode_report_body(encode_report_body(r)), r);
  }
}

TEST(ReportBody, DecodeFaultsAreMalformed) {
  const ReportError malformed{ReportError::Kind::Malformed};
  for (Bytes b : std::initializer_list<Bytes>{
           {},                        // cut short
           {1, 1, 5, 1, 2, 0},        // state index 5
           {1, 1, 2, 4, 1, 2, 0},     // reason 4
           {1, 1, 1, 2, 2, 0},        // everything 2
           {1, 1, 1, 1, 4, 0},        // kind 4
           {1, 1, 1, 1, 2, 2},        // option marker 2
           {1, 1, 1, 1, 2, 1, 1, 0xff},  // name not UTF-8
           {1, 1, 1, 1, 2, 0, 0},     // a byte left over
           {1, 1, 0},                 // percent missing
       }) {
    EXPECT_EQ(decode_report_body(b).error(), malformed) << b.size();
  }
}

TEST(ReportWords, StoredWordsRoundTrip) {
  EXPECT_EQ(state_word(ReportState::Kind::UpToDate), "up_to_date");
  EXPECT_EQ(wait_reason_word(WaitReason::FolderMissing), "folder_missing");
  EXPECT_EQ(computer_kind_word(ComputerKind::Windows), "windows");
  EXPECT_EQ(state_from_word("forgotten"), ReportState::Kind::Forgotten);
  EXPECT_EQ(wait_reason_from_word("no_room"), WaitReason::NoRoom);
  EXPECT_EQ(computer_kind_from_word("other"), ComputerKind::Other);
  // The lookup is case-sensitive, and an unknown word gives an empty result.
  EXPECT_FALSE(state_from_word("Paused"));
  EXPECT_FALSE(computer_kind_from_word(""));
  EXPECT_EQ(ReportError{ReportError::Kind::TooLong}.message(),
            "a report is longer than 512 bytes");
}

}  // namespace
}  // namespace brennoak::core

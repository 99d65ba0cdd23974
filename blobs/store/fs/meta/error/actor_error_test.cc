/*
 * Checks the text of each error kind, alone and displayed with its causes, and the trip of an
 * ActorError into an io error and back.
 */
#include "blobs/store/fs/meta/error/actor_error.h"

#include <gtest/gtest.h>

namespace brennoak::blobs::fs::meta {
namespace {

TEST(ActorError, Messages) {
  struct Case {
    ActorError error;
    const char* message;
  } cases[] = {
      {ActorError::table("t"), "table error: t"},
      {ActorError::database("d"), "database error: d"},
      {ActorError::transaction("x"), "transaction error: x"},
      {ActorError::commit("c"), "commit error: c"},
      {ActorError::storage("s"), "storage error: s"},
      {ActorError::inconsistent("validated size mismatch 5 6"),
       "inconsistent database state: validated size mismatch 5 6"},
      {ActorError::other("too old"), "ActorError::Other"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
  // Other shows the error it boxes.
  EXPECT_EQ(display(ActorError::other("too old")), "too old");
  // The text appears once: the transparent error adds no words of its own before its cause.
  EXPECT_EQ(ActorError::other("too old").chain(), "too old");
  EXPECT_EQ(display(ActorError::storage("disk")), "storage error: disk");
  // No cause is attached to this kind, so the chain is just the message.
  EXPECT_EQ(ActorError::inconsistent("x").chain(), "inconsistent database state: x");
}

TEST(ActorError, TravelsInsideAnIoErrorOfKindOther) {
  auto io = to_io_error(ActorError::storage("disk"));
  EXPECT_EQ(io.kind(), IoKind::Other);
  EXPECT_EQ(io.message(), "storage error: disk");
  // An ASSERT, so that a null result ends the test before the next line dereferences it.
  ASSERT_NE(actor_error_of(io), nullptr);
  EXPECT_EQ(actor_error_of(io)->kind(), ActorError::Kind::Storage);
  // An io error of the same kind made from plain text yields null: the carried type decides, not
  // the kind.
  EXPECT_EQ(actor_error_of(IoError::custom(IoKind::Other, "x")), nullptr);
}

}  // namespace
}  // namespace brennoak::blobs::fs::meta

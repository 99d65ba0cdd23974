/*
 * Builds the metadata error from a kind and a text, and converts it to and from the io error that
 * carries it elsewhere. The factories all go through one private constructor, which also makes the
 * text a separate cause for the error chain, except for Inconsistent.
 */
#include "blobs/store/fs/meta/error/actor_error.h"

namespace brennoak::blobs::fs::meta {

ActorError::ActorError(Kind kind, std::string text, std::source_location at)
    : kind_(kind), text_(std::move(text)), location_(capture_location(at)) {
  // Copies the member, since the parameter `text` has already been moved from. Inconsistent has no
  // underlying error, so its source stays null.
  if (kind_ != Kind::Inconsistent) cause_ = std::make_shared<const TextCause>(text_);
}

// `at` is passed on explicitly, so the recorded location is that of the factory's caller and not a
// line in this file.
ActorError ActorError::table(std::string s, std::source_location at) {
  return ActorError(Kind::Table, std::move(s), at);
}
ActorError ActorError::database(std::string s, std::source_location at) {
  return ActorError(Kind::Database, std::move(s), at);
}
ActorError ActorError::transaction(std::string s, std::source_location at) {
  return ActorError(Kind::Transaction, std::move(s), at);
}
ActorError ActorError::commit(std::string s, std::source_location at) {
  return ActorError(Kind::Commit, std::move(s), at);
}
ActorError ActorError::storage(std::string s, std::source_location at) {
  return ActorError(Kind::Storage, std::move(s), at);
}
ActorError ActorError::inconsistent(std::string m, std::source_location at) {
  return ActorError(Kind::Inconsistent, std::move(m), at);
}
ActorError ActorError::other(std::string s, std::source_location at) {
  return ActorError(Kind::Other, std::move(s), at);
}

std::string ActorError::message() const {
  switch (kind_) {
    case Kind::Table:
      return "table error: " + text_;
    case Kind::Database:
      return "database error: " + text_;
    case Kind::Transaction:
      return "transaction error: " + text_;
    case Kind::Commit:
      return "commit error: " + text_;
    case Kind::Storage:
      return "storage error: " + text_;
    case Kind::Inconsistent:
      return "inconsistent database state: " + text_;
    case Kind::Other:
      // The source's text is left out here; the error is marked transparent, and displaying it
      // shows the cause instead.
      return "ActorError::Other";
  }
  return "ActorError::Other";
}

std::string ActorError::variant_name() const {
  switch (kind_) {
    case Kind::Table:
      return "Table";
    case Kind::Database:
      return "Database";
    case Kind::Transaction:
      return "Transaction";
    case Kind::Commit:
      return "Commit";
    case Kind::Storage:
      return "Storage";
    case Kind::Inconsistent:
      return "Inconsistent";
    case Kind::Other:
      return "Other";
  }
  return "Other";
}

std::vector<std::pair<std::string, std::string>> ActorError::fields() const {
  // Only Inconsistent owns its text as a field; for the other kinds the text is reported through
  // the cause.
  if (kind_ == Kind::Inconsistent) return {{"msg", "\"" + text_ + "\""}};
  return {};
}

IoError to_io_error(ActorError error) {
  return IoError::carrying(IoKind::Other, share_error(std::move(error)));
}

const ActorError* actor_error_of(const IoError& error) {
  // Null both when the io error carries nothing and when it carries an error of another type.
  return dynamic_cast<const ActorError*>(error.inner());
}

}  // namespace brennoak::blobs::fs::meta

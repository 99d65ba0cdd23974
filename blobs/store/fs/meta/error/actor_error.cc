#include "blobs/store/fs/meta/error/actor_error.h"

#include <cstdlib>
#include <string_view>

namespace brennoak::blobs::fs::meta {
namespace {

class ActorErrorPayload final : public core::IoPayload {
 public:
  explicit ActorErrorPayload(ActorError e) : error(std::move(e)) {}
  std::string message() const override { return error.message(); }
  ActorError error;
};

}  // namespace

bool error_location_capture() {
  static const bool on = [] {
    const char* v = std::getenv("BRENNOAK_ERROR_LOCATION");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

ActorError::ActorError(Kind kind, std::string text, std::source_location at)
    : kind_(kind), text_(std::move(text)) {
  if (error_location_capture()) location_ = at;
}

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
      return "ActorError::Other";
  }
  return "ActorError::Other";
}

std::string ActorError::chain() const {
  if (kind_ == Kind::Other) return message() + ": " + text_;
  return message();
}

core::IoError to_io_error(ActorError error) {
  return core::IoError::carrying(core::IoKind::Other,
                                 std::make_shared<const ActorErrorPayload>(std::move(error)));
}

const ActorError* actor_error_of(const core::IoError& error) {
  auto* p = dynamic_cast<const ActorErrorPayload*>(error.payload());
  return p ? &p->error : nullptr;
}

}  // namespace brennoak::blobs::fs::meta

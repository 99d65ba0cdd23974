/*
 * Puts the failures of a get into words and digs the peer's own code out of them. A failure is a
 * chain: GetError holds the error of the step that failed, which may hold an IoError, which may
 * hold a PeerError. The text functions look at most one link down, through source_, while
 * stream_error_code follows the chain to its end and answers none at the first link that does not
 * fit.
 */
#include "blobs/get/get_error.h"

#include "blobs/util/stream.h"

namespace brennoak::blobs::get {

// PlaitSer and Write read source_ without checking it, so they must be built with a source,
// although the constructor lets it default to null. RequestTooBig needs none.
std::string ConnectedNextError::own_text() const {
  switch (kind_) {
    case Kind::PlaitSer: return "plait ser: " + display(*source_);
    case Kind::RequestTooBig: return "request too big";
    case Kind::Write: return "write: " + display(*source_);
  }
  return "request too big";
}

std::string ConnectedNextError::variant_name() const {
  switch (kind_) {
    case Kind::PlaitSer: return "PlaitSer";
    case Kind::RequestTooBig: return "RequestTooBig";
    case Kind::Write: return "Write";
  }
  return "Write";
}

std::string DecodeError::own_text() const {
  switch (kind_) {
    case Kind::ChunkNotFound: return "not found";
    case Kind::ParentNotFound: return "parent not found " + std::to_string(value_);
    case Kind::LeafNotFound: return "chunk not found " + std::to_string(value_);
    case Kind::ParentHashMismatch: return "parent hash mismatch: " + std::to_string(value_);
    case Kind::LeafHashMismatch: return "leaf hash mismatch: " + std::to_string(value_);
    case Kind::Read: return "read: " + display(*source_);
    case Kind::Write: return "io: " + display(*source_);
  }
  return "not found";
}

std::string DecodeError::variant_name() const {
  switch (kind_) {
    case Kind::ChunkNotFound: return "ChunkNotFound";
    case Kind::ParentNotFound: return "ParentNotFound";
    case Kind::LeafNotFound: return "LeafNotFound";
    case Kind::ParentHashMismatch: return "ParentHashMismatch";
    case Kind::LeafHashMismatch: return "LeafHashMismatch";
    case Kind::Read: return "Read";
    case Kind::Write: return "Write";
  }
  return "Read";
}

// The key says what value_ counts: a tree node for the parent kinds, a chunk number for the leaf
// kinds. The kinds whose text leaves value_ out give no fields.
std::vector<std::pair<std::string, std::string>> DecodeError::fields() const {
  switch (kind_) {
    case Kind::ParentNotFound:
    case Kind::ParentHashMismatch: return {{"node", std::to_string(value_)}};
    case Kind::LeafNotFound:
    case Kind::LeafHashMismatch: return {{"num", std::to_string(value_)}};
    default: return {};
  }
}

// The first six texts are not what a failed fetch shows, because transparent() is true for those
// kinds and the step's text stands in their place. Only LocalFailure and BadRequest show their own
// text and keep the cause in source().
std::string GetError::own_text() const {
  switch (kind_) {
    case Kind::InitialNext: return "GetError::InitialNext";
    case Kind::ConnectedNext: return "GetError::ConnectedNext";
    case Kind::AtBlobHeaderNext: return "GetError::AtBlobHeaderNext";
    case Kind::Decode: return "GetError::Decode";
    case Kind::StoreSend: return "GetError::StoreSend";
    case Kind::AtClosingNext: return "GetError::AtClosingNext";
    case Kind::LocalFailure: return "local failure";
    case Kind::BadRequest: return "bad request";
  }
  return "local failure";
}

std::string GetError::variant_name() const {
  switch (kind_) {
    case Kind::InitialNext: return "InitialNext";
    case Kind::ConnectedNext: return "ConnectedNext";
    case Kind::AtBlobHeaderNext: return "AtBlobHeaderNext";
    case Kind::Decode: return "Decode";
    case Kind::StoreSend: return "StoreSend";
    case Kind::AtClosingNext: return "AtClosingNext";
    case Kind::LocalFailure: return "LocalFailure";
    case Kind::BadRequest: return "BadRequest";
  }
  return "LocalFailure";
}

namespace {

// The peer failure that an io error holds.
const peer::PeerError* peer_failure(const ChainError* e) {
  // A dynamic_cast of a null pointer gives null, so a step without a source ends here as null, and
  // code_if turns that into none.
  auto* io = dynamic_cast<const IoError*>(e);
  return io ? peer_error_of(*io) : nullptr;
}

std::optional<std::uint64_t> code_if(const peer::PeerError* e, peer::PeerError::Kind kind) {
  if (e == nullptr || e->kind != kind) return std::nullopt;
  return e->code;
}

}  // namespace

std::optional<std::uint64_t> stream_error_code(const GetError& error) {
  using K = peer::PeerError::Kind;
  // Each step accepts one kind of peer failure: a closed connection when opening, a stop when
  // writing, a reset when reading. A reset with code 2 before the size header, for example, passes
  // through AtBlobHeaderNextError of kind Read to a PeerError of kind Reset, and the answer is 2.
  const ChainError* step = error.source();
  switch (error.kind()) {
    case GetError::Kind::InitialNext:
      if (step) return code_if(peer_failure(step->source()), K::ApplicationClosed);
      return std::nullopt;
    case GetError::Kind::ConnectedNext: {
      auto* c = dynamic_cast<const ConnectedNextError*>(step);
      if (!c || c->kind() != ConnectedNextError::Kind::Write) return std::nullopt;
      return code_if(peer_failure(c->source()), K::Stopped);
    }
    case GetError::Kind::AtBlobHeaderNext: {
      auto* h = dynamic_cast<const AtBlobHeaderNextError*>(step);
      if (!h || h->kind() != AtBlobHeaderNextError::Kind::Read) return std::nullopt;
      return code_if(peer_failure(h->source()), K::Reset);
    }
    case GetError::Kind::Decode: {
      auto* d = dynamic_cast<const DecodeError*>(step);
      if (!d || d->kind() != DecodeError::Kind::Read) return std::nullopt;
      return code_if(peer_failure(d->source()), K::Reset);
    }
    case GetError::Kind::AtClosingNext:
      if (step) return code_if(peer_failure(step->source()), K::Reset);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace brennoak::blobs::get

/*
 * Builds the application's error chains out of the core's error types. The from overloads take the
 * error's message, pick its fixed words, mostly through words_of, and hang the cause behind it;
 * where an error wraps a share or lock error, the inner value decides. Links are stored flat,
 * outermost first, so the front link is the error itself and the later ones are its causes.
 */
#include "app/errors/app_error.h"

namespace brennoak::app {

namespace {
// The cause becomes a link without fixed words; only the front link carries them.
template <class E>
AppError with_cause(const E& e, Words words) {
  AppError out(e.message(), words);
  if (auto cause = e.cause()) return std::move(out).caused_by(AppError(*cause));
  return out;
}
}  // namespace

AppError AppError::io(std::string context, const std::error_code& cause) {
  return AppError(std::move(context)).caused_by(AppError(cause.message()));
}

Words words_of(const core::store::StoreError&) { return Words::Database; }
Words words_of(const core::SecretStoreError&) { return Words::KeyStore; }
Words words_of(const core::KeyError& e) {
  if (e.is<core::KeyError::Store>()) return Words::Database;
  if (e.is<core::KeyError::Secret>()) return Words::KeyStore;
  return Words::None;
}
Words words_of(const core::ShareError& e) {
  if (e.is<core::store::StoreError>()) return Words::Database;
  return Words::None;
}
Words words_of(const core::ReceiveError& e) {
  if (e.is<core::store::StoreError>()) return Words::Database;
  if (e.is<core::SecretStoreError>()) return Words::KeyStore;
  return Words::None;
}
Words words_of(const core::LockError& e) {
  if (e.is<core::LockError::Store>()) return Words::Database;
  return Words::None;
}
Words words_of(const core::VorleLifeError& e) {
  if (e.is<core::store::StoreError>()) return Words::Database;
  if (e.is<core::SecretStoreError>()) return Words::KeyStore;
  // A share or lock error inside is asked in turn, so a store error two levels down still gives
  // Database.
  if (auto* share = e.get<core::ShareError>()) return words_of(*share);
  if (auto* lock = e.get<core::LockError>()) return words_of(*lock);
  return Words::None;
}
Words words_of(const core::DriveCopyError& e) {
  if (auto* share = e.get<core::ShareError>()) return words_of(*share);
  return Words::None;
}
Words words_of(const core::space::SpaceError& e) {
  if (e.get<core::store::StoreError>()) return Words::Database;
  if (auto* lock = e.get<core::LockError>()) return words_of(*lock);
  return Words::None;
}

AppError AppError::from(const core::store::StoreError& e) {
  AppError out(e.message(), Words::Database);
  if (auto s = e.source()) return std::move(out).caused_by(AppError(s->message));
  return out;
}
AppError AppError::from(const core::SecretStoreError& e) {
  AppError out(e.message(), Words::KeyStore);
  if (auto c = e.cause()) return std::move(out).caused_by(AppError(c->message()));
  return out;
}
AppError AppError::from(const core::KeyError& e) { return with_cause(e, words_of(e)); }
AppError AppError::from(const core::ShareError& e) { return with_cause(e, words_of(e)); }
AppError AppError::from(const core::ReceiveError& e) { return with_cause(e, words_of(e)); }
AppError AppError::from(const core::LockError& e) { return with_cause(e, words_of(e)); }
AppError AppError::from(const core::VorleLifeError& e) { return with_cause(e, words_of(e)); }
AppError AppError::from(const core::DriveCopyError& e) {
  // A wrapped share error takes the place of the outer one: its own message comes first, and the
  // drive copy message is not in the chain.
  if (auto* share = e.get<core::ShareError>()) return from(*share);
  return with_cause(e, Words::None);
}
AppError AppError::from(const core::space::SpaceError& e) {
  if (auto* s = e.get<core::store::StoreError>()) return from(*s);
  if (auto* l = e.get<core::LockError>()) return from(*l);
  return AppError(e.message());
}

// Callable on an expiring value only, as it moves this chain out. Chain A, B caused by C, D gives
// A, B, C, D, and chain_text then reads "A: B: C: D".
AppError AppError::caused_by(AppError inner) && {
  for (auto& link : inner.chain_) chain_.push_back(std::move(link));
  return std::move(*this);
}

const std::string& AppError::message() const {
  // A default-made error has no links; the static gives the returned reference something that
  // outlives the call.
  static const std::string empty;
  return chain_.empty() ? empty : chain_.front().message;
}

std::string AppError::chain_text() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i].message;
  }
  return out;
}

}  // namespace brennoak::app

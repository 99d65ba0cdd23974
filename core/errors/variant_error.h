// The shape every error type of core/errors shares: one of several alternatives, built
// implicitly from any of them, asked which one it holds. The message, cause and debugging
// forms stay with each type.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace brennoak::core {

template <class... Alternatives>
class VariantError {
 public:
  using Value = std::variant<Alternatives...>;
  template <class T>
    requires std::is_constructible_v<Value, T>
  VariantError(T value) : value_(std::move(value)) {}  // NOLINT: errors convert implicitly
  const Value& value() const { return value_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(value_); }
  template <class T>
  const T* get() const { return std::get_if<T>(&value_); }

 protected:
  Value value_;
};

}  // namespace brennoak::core

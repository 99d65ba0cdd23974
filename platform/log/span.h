// Log spans: a named piece of work with fields, entered on a thread around that work. Records
// written while spans are entered show them as their context, outermost first:
// "tx{op=Read 3}:persist{hash=0a1b2c3d4e}: target: message". A span made while its level is
// filtered out for its target is disabled: entering it changes nothing. Copies share one span;
// entering is per thread and must be left in the reverse order (the guard does that).
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace brennoak::log {

class Span {
 public:
  // No span: entering it keeps the context as it is.
  Span() = default;
  // A span below `parent`; the parent of `make` is the span current on this thread.
  static Span make(Level level, std::string_view target, std::string_view name,
                   std::initializer_list<Field> fields = {});
  static Span child_of(const Span& parent, Level level, std::string_view target, std::string_view name,
                       std::initializer_list<Field> fields = {});
  // A span with no parent, whatever is current.
  static Span root(Level level, std::string_view target, std::string_view name,
                   std::initializer_list<Field> fields = {});
  // The innermost span entered on this thread (none outside every span).
  static Span current();

  bool enabled() const { return data_ != nullptr; }
  // The same span (copies of one make), or both none.
  friend bool operator==(const Span& a, const Span& b) noexcept { return a.data_ == b.data_; }
  // The context this span gives its records ("" for none).
  const std::string& context() const;

  class Entered {
   public:
    Entered(Entered&& other) noexcept : active_(std::exchange(other.active_, false)) {}
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    Entered& operator=(Entered&&) = delete;
    ~Entered();

   private:
    friend class Span;
    explicit Entered(bool active) : active_(active) {}
    bool active_;
  };
  [[nodiscard]] Entered enter() const;

 private:
  struct Data {
    std::string context;
  };
  static Span build(const Span* parent, Level level, std::string_view target, std::string_view name,
                    std::initializer_list<Field> fields);
  std::shared_ptr<const Data> data_;
};

// The context of the spans entered on this thread ("" outside every span).
const std::string& current_span_context();

}  // namespace brennoak::log

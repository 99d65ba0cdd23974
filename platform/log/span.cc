/*
 * Joins each span's whole context into one string when the span is made, so writing a record only
 * reads it. The factories differ just in the parent they hand to build(). enter() pushes a copy
 * onto this thread's stack, whose top is the current span, and the guard's destructor pops it.
 */
#include "platform/log/span.h"

#include <vector>

namespace brennoak::log {
namespace {

// The spans entered on this thread, innermost last.
thread_local std::vector<Span> entered;

const std::string& no_context() {
  // Static, so that callers can be handed a reference when there is no span.
  static const std::string empty;
  return empty;
}

}  // namespace

Span Span::build(const Span* parent, Level level, std::string_view target, std::string_view name,
                 std::initializer_list<Field> fields) {
  // Asked before anything is allocated, so a filtered span costs no string work.
  if (!log::enabled(level, target)) return Span();
  auto data = std::make_shared<Data>();
  if (parent && parent->enabled()) {
    data->context = parent->context();
    data->context += ':';
  }
  data->context += name;
  if (fields.size() > 0) {
    data->context += '{';
    bool first = true;
    for (const auto& f : fields) {
      if (!first) data->context += ' ';
      first = false;
      data->context += f.name;
      data->context += '=';
      data->context += f.value;
    }
    data->context += '}';
  }
  Span span;
  span.data_ = std::move(data);
  return span;
}

Span Span::make(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  const Span parent = current();
  return build(&parent, level, target, name, fields);
}

Span Span::child_of(const Span& parent, Level level, std::string_view target, std::string_view name,
                    std::initializer_list<Field> fields) {
  return build(&parent, level, target, name, fields);
}

Span Span::root(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  return build(nullptr, level, target, name, fields);
}

Span Span::current() { return entered.empty() ? Span() : entered.back(); }

const std::string& Span::context() const { return data_ ? data_->context : no_context(); }

Span::Entered Span::enter() const {
  if (!enabled()) return Entered(false);
  entered.push_back(*this);
  return Entered(true);
}

Span::Entered::~Entered() {
  // Pops whatever is on top; a moved-from guard is inactive and pops nothing.
  if (active_ && !entered.empty()) entered.pop_back();
}

// The reference points into the span's data and holds only while a copy of that span lives.
const std::string& current_span_context() { return entered.empty() ? no_context() : entered.back().context(); }

}  // namespace brennoak::log

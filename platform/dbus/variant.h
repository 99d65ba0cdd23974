// An owned GVariant: takes a floating reference or adds one, drops it when it goes. Copies share
// the value (GVariants are immutable). Any thread.
#pragma once

#include <glib.h>

#include <string>
#include <utility>

namespace brennoak::dbus {

class Variant {
 public:
  Variant() = default;
  // Takes `v` (a floating reference is sunk, a full one adopted); null stays empty.
  static Variant take(GVariant* v) {
    Variant out;
    out.v_ = v ? g_variant_take_ref(v) : nullptr;
    return out;
  }
  // Adds a reference of its own.
  static Variant ref(GVariant* v) {
    Variant out;
    out.v_ = v ? g_variant_ref_sink(v) : nullptr;
    return out;
  }
  Variant(const Variant& o) : v_(o.v_ ? g_variant_ref(o.v_) : nullptr) {}
  Variant(Variant&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  Variant& operator=(Variant o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~Variant() {
    if (v_) g_variant_unref(v_);
  }
  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }
  std::string type() const { return v_ ? g_variant_get_type_string(v_) : ""; }
  // GVariant text form with types where needed (for tests and messages).
  std::string print(bool with_types = false) const {
    if (!v_) return "";
    gchar* s = g_variant_print(v_, with_types);
    std::string out(s);
    g_free(s);
    return out;
  }

 private:
  GVariant* v_ = nullptr;
};

}  // namespace brennoak::dbus

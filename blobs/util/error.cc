/*
 * Prints error chains in four forms and decides once whether errors record their place.
 * display_alternate and debug_report share printed_chain, which picks the errors to show; display
 * follows the chain to a single text, and debug_alternate recurses through every source,
 * transparent or not. The capture switch affects printing as well as recording, since it also
 * brings transparent errors into the printed chain.
 */
#include "blobs/util/error.h"

#include <cstdlib>
#include <string_view>

namespace brennoak::blobs {

namespace {

bool decide_capture() {
  const char* bt = std::getenv("BRENNOAK_BACKTRACE");
  // When set at all, this variable settles the answer: "0" turns capture off even if
  // BRENNOAK_ERROR_LOCATION is "1".
  if (bt != nullptr) {
    std::string_view v(bt);
    return v == "full" || v == "1";
  }
  const char* loc = std::getenv("BRENNOAK_ERROR_LOCATION");
  return loc != nullptr && std::string_view(loc) == "1";
}

std::string with_place(const ChainError& e, std::string text) {
  if (location_capture_on() && e.location()) text += " (" + e.location()->to_string() + ")";
  return text;
}

// The errors of the chain that the chain forms print, outermost first.
std::vector<const ChainError*> printed_chain(const ChainError& error) {
  std::vector<const ChainError*> out;
  bool capture = location_capture_on();
  for (const ChainError* e = &error; e != nullptr; e = e->source()) {
    // A transparent error without a source is kept, as no deeper error could supply the text. The
    // innermost error is therefore always listed.
    if (!capture && e->transparent() && e->source() != nullptr) continue;
    out.push_back(e);
  }
  return out;
}

std::string chain_text(const ChainError& e) {
  // In the chain forms an error prints its own text; a transparent one only appears here when
  // capture is on or it has no source.
  return e.own_text();
}

}  // namespace

std::string Location::to_string() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

bool location_capture_on() {
  // A function-local static is initialised once, even when threads race here, so later changes to
  // the environment have no effect.
  static const bool on = decide_capture();
  return on;
}

std::optional<Location> capture_location(const std::source_location& loc) {
  if (!location_capture_on()) return std::nullopt;
  return Location{loc.file_name(), loc.line(), loc.column()};
}

const std::optional<Location>& ChainError::location() const {
  // The caller gets a reference, so the empty value must outlive the call.
  static const std::optional<Location> none;
  return none;
}

std::string display(const ChainError& error) {
  // Unlike the chain forms, this passes over transparent errors even while capture is on.
  const ChainError* e = &error;
  while (e->transparent() && e->source() != nullptr) e = e->source();
  return e->own_text();
}

std::string display_alternate(const ChainError& error) {
  std::string out;
  for (const ChainError* e : printed_chain(error)) {
    if (!out.empty()) out += ": ";
    out += chain_text(*e);
  }
  return out;
}

std::string debug_report(const ChainError& error) {
  auto chain = printed_chain(error);
  std::string out;
  if (chain.empty()) return display(error);
  out = with_place(*chain[0], chain_text(*chain[0]));
  if (chain.size() > 1) {
    out += "\nCaused by:";
    for (std::size_t i = 1; i < chain.size(); ++i) {
      out += "\n    " + with_place(*chain[i], chain_text(*chain[i]));
    }
  }
  return out;
}

std::string debug_alternate(const ChainError& error) {
  std::string out = error.variant_name() + " { ";
  bool first = true;
  auto add = [&](const std::string& name, const std::string& value) {
    if (!first) out += ", ";
    first = false;
    out += name + ": " + value;
  };
  for (auto& [name, value] : error.fields()) add(name, value);
  if (error.source() != nullptr) add("source", debug_alternate(*error.source()));
  // Written for every error, after its own fields and source; one without a place shows None.
  add("meta", error.location() ? "Location(" + error.location()->to_string() + ")" : "None");
  out += " }";
  return out;
}

std::vector<std::pair<std::string, std::string>> MessageError::fields() const {
  return {{"message", "\"" + message_ + "\""}};
}

}  // namespace brennoak::blobs

// Interface descriptions of served objects and their introspection text: self-closing arg and
// property elements, attributes in the order name, type, direction or access, two spaces per
// level. Plain data; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brennoak::dbus {

struct ArgInfo {
  std::string name;       // empty: written without a name
  std::string type;
  std::string direction;  // "in", "out", or empty for signal arguments
};
struct MemberInfo {
  std::string name;
  std::vector<ArgInfo> args;
};
struct PropertyInfo {
  std::string name;
  std::string type;
  std::string access = "read";
};
struct InterfaceInfo {
  std::string name;
  std::vector<MemberInfo> methods;
  std::vector<MemberInfo> signals;
  std::vector<PropertyInfo> properties;

  // The method's input signature as a tuple type, such as "(ii)"; nothing for another name.
  std::optional<std::string> input_signature(std::string_view member) const;
  // The interface element and everything in it, starting `indent` spaces in.
  std::string xml(int indent) const;
};

// The standard interfaces that the object layer answers on every served path.
const InterfaceInfo& properties_interface();
const InterfaceInfo& introspectable_interface();
const InterfaceInfo& peer_interface();

// The whole node description of a served path holding `object`.
std::string node_xml(const InterfaceInfo& object);

}  // namespace brennoak::dbus

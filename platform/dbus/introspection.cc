/*
 * Builds D-Bus introspection XML from plain interface descriptions and derives a method's input
 * tuple type from the same data. node_xml joins three fixed descriptions and the served object's
 * own, each rendered by InterfaceInfo::xml, which hands methods and signals to member_xml. The
 * text grows by appending to one string, so the order of calls is the order of the elements.
 */
#include "platform/dbus/introspection.h"

namespace brennoak::dbus {
namespace {

// One pass over the input, so the '&' of an inserted entity is not escaped again: "a<b" gives
// "a&lt;b". Apostrophes can stay as they are because the attributes are written in double quotes.
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Serves methods and signals alike; `kind` becomes the tag and is written unescaped, so it must be
// a plain element name.
void member_xml(std::string& out, const char* kind, const MemberInfo& m, int indent) {
  std::string pad(indent, ' ');
  out += pad + "<" + kind + " name=\"" + escaped(m.name) + "\">\n";
  for (const auto& a : m.args) {
    out += pad + "  <arg";
    if (!a.name.empty()) out += " name=\"" + escaped(a.name) + "\"";
    out += " type=\"" + escaped(a.type) + "\"";
    // Signal arguments have an empty direction, so the attribute is left out for them.
    if (!a.direction.empty()) out += " direction=\"" + a.direction + "\"";
    out += "/>\n";
  }
  out += pad + "</" + kind + ">\n";
}

}  // namespace

// Joins the types of the "in" arguments in declared order: Set gives "(ssv)", while Ping, which
// takes none, gives "()" and not nullopt. The first method with the name wins.
std::optional<std::string> InterfaceInfo::input_signature(std::string_view member) const {
  for (const auto& m : methods) {
    if (m.name != member) continue;
    std::string sig = "(";
    for (const auto& a : m.args) {
      if (a.direction == "in") sig += a.type;
    }
    return sig + ")";
  }
  return std::nullopt;
}

std::string InterfaceInfo::xml(int indent) const {
  std::string pad(indent, ' ');
  std::string out = pad + "<interface name=\"" + escaped(name) + "\">\n";
  for (const auto& m : methods) member_xml(out, "method", m, indent + 2);
  for (const auto& s : signals) member_xml(out, "signal", s, indent + 2);
  for (const auto& p : properties) {
    out += pad + "  <property name=\"" + escaped(p.name) + "\" type=\"" + escaped(p.type) +
           "\" access=\"" + p.access + "\"/>\n";
  }
  out += pad + "</interface>\n";
  return out;
}

const InterfaceInfo& properties_interface() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes that first construction thread-safe.
  static const InterfaceInfo info{
      "org.freedesktop.DBus.Properties",
      {{"Get", {{"interface_name", "s", "in"}, {"property_name", "s", "in"}, {"value", "v", "out"}}},
       {"GetAll", {{"interface_name", "s", "in"}, {"properties", "a{sv}", "out"}}},
       {"Set",
        {{"interface_name", "s", "in"}, {"property_name", "s", "in"}, {"value", "v", "in"}}}},
      {{"PropertiesChanged",
        {{"interface_name", "s", ""},
         {"changed_properties", "a{sv}", ""},
         {"invalidated_properties", "as", ""}}}},
      {}};
  return info;
}

const InterfaceInfo& introspectable_interface() {
  static const InterfaceInfo info{
      "org.freedesktop.DBus.Introspectable", {{"Introspect", {{"xml_data", "s", "out"}}}}, {}, {}};
  return info;
}

const InterfaceInfo& peer_interface() {
  static const InterfaceInfo info{
      "org.freedesktop.DBus.Peer",
      {{"Ping", {}}, {"GetMachineId", {{"machine_uuid", "s", "out"}}}},
      {},
      {}};
  return info;
}

std::string node_xml(const InterfaceInfo& object) {
  std::string out =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node>\n";
  out += properties_interface().xml(2);
  out += introspectable_interface().xml(2);
  out += peer_interface().xml(2);
  out += object.xml(2);
  out += "</node>\n";
  return out;
}

}  // namespace brennoak::dbus

/*
 * Answers D-Bus calls and property reads for a tray item and its menu, and makes the calls to the
 * status notifier watcher. Item calls are first turned into an operation, which then runs on the
 * tray object under the state's lock; changes it caused are announced before the lock is released.
 * Menu calls look ids up in the flattened menu under the same lock and build their replies there.
 * Most property reads go through read_property, while a few fixed values are answered directly.
 */
#include "tray_service/dbus_interface.h"

namespace brennoak::tray_service {

using dbus::InterfaceInfo;
using dbus::MethodAnswer;
using runtime::Task;

namespace {

// Wraps a named D-Bus error as a method answer, so that a refused call returns through the same
// type as a successful one.
MethodAnswer refuse(const char* name, std::string text) {
  return std::unexpected(DbusError::reply(name, std::move(text)));
}
MethodAnswer empty_reply() { return Variant(); }

// Ties a property's name on the bus to the key that read_property takes.
struct ItemProperty {
  const char* name;
  std::optional<Property> getter;  // none: answered without the lock
};
// Declaration order: the order of a read of all properties.
const ItemProperty kItemProperties[] = {
    {"Category", Property::Category},
    {"Id", Property::Id},
    {"Title", Property::Title},
    {"Status", Property::Status},
    {"WindowId", Property::WindowId},
    {"IconThemePath", Property::IconThemePath},
    {"Menu", std::nullopt},
    {"ItemIsMenu", std::nullopt},
    {"IconName", Property::IconName},
    {"IconPixmap", Property::IconPixmap},
    {"OverlayIconName", Property::OverlayIconName},
    {"OverlayIconPixmap", Property::OverlayIconPixmap},
    {"AttentionIconName", Property::AttentionIconName},
    {"AttentionIconPixmap", Property::AttentionIconPixmap},
    {"AttentionMovieName", Property::AttentionMovieName},
    {"ToolTip", Property::ToolTip},
};

// "&s" lends a pointer into the array without copying. The vector makes its own copies, so callers
// may release the variant at once.
std::vector<std::string> strings_of(GVariant* as) {
  std::vector<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, as);
  const gchar* s;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

std::vector<std::int32_t> ints_of(GVariant* ai) {
  std::vector<std::int32_t> out;
  GVariantIter it;
  g_variant_iter_init(&it, ai);
  gint32 v;
  while (g_variant_iter_next(&it, "i", &v)) out.push_back(v);
  return out;
}

}  // namespace

// ---- the item ----

const InterfaceInfo& ItemInterface::info() const {
  // Built once, on the first call. The "in" types have to agree with the format strings in call(),
  // since g_variant_get converts nothing: Scroll's "i" and "s" are unpacked there as "(i&s)".
  static const InterfaceInfo i{
      kItemInterface,
      {{"ContextMenu", {{"_x", "i", "in"}, {"_y", "i", "in"}}},
       {"Activate", {{"x", "i", "in"}, {"y", "i", "in"}}},
       {"SecondaryActivate", {{"x", "i", "in"}, {"y", "i", "in"}}},
       {"ProvideXdgActivationToken", {{"token", "s", "in"}}},
       {"Scroll", {{"delta", "i", "in"}, {"dir", "s", "in"}}}},
      {{"NewTitle", {}},
       {"NewIcon", {}},
       {"NewAttentionIcon", {}},
       {"NewOverlayIcon", {}},
       {"NewToolTip", {}},
       {"NewStatus", {{"status", "s", ""}}}},
      {{"AttentionIconName", "s"},
       {"AttentionIconPixmap", "a(iiay)"},
       {"AttentionMovieName", "s"},
       {"Category", "s"},
       {"IconName", "s"},
       {"IconPixmap", "a(iiay)"},
       {"IconThemePath", "s"},
       {"Id", "s"},
       {"ItemIsMenu", "b"},
       {"Menu", "o"},
       {"OverlayIconName", "s"},
       {"OverlayIconPixmap", "a(iiay)"},
       {"Status", "s"},
       {"Title", "s"},
       {"ToolTip", "(sa(iiay)ss)"},
       {"WindowId", "i"}}};
  return i;
}

// Unpacks the arguments into an operation first and takes the lock only to run it, so the refusals
// never wait for the lock. The last branch treats every remaining member as
// ProvideXdgActivationToken, so the caller must pass only members listed in info(), with bodies of
// the listed type.
Task<MethodAnswer> ItemInterface::call(std::string member, Variant body) {
  if (member == "ContextMenu") {
    co_return refuse(dbus::kErrorUnknownMethod, "Not supported, please use `menu`");
  }
  // The same flag is the value of ItemIsMenu: an item that reports itself as a menu refuses
  // Activate, while SecondaryActivate still reaches the tray object.
  if (member == "Activate" && state_->menu_on_activate) {
    co_return refuse(dbus::kErrorUnknownMethod, "ItemIsMenu");
  }
  // The operation captures values, not pointers into the body, because it runs only after the wait
  // for the lock.
  std::function<void(TrayObject&)> op;
  if (member == "Activate" || member == "SecondaryActivate") {
    gint32 x = 0, y = 0;
    g_variant_get(body.get(), "(ii)", &x, &y);
    bool primary = member == "Activate";
    op = [primary, x, y](TrayObject& t) {
      if (primary) {
        t.activate(x, y);
      } else {
        t.secondary_activate(x, y);
      }
    };
  } else if (member == "Scroll") {
    gint32 delta = 0;
    const gchar* dir = nullptr;
    g_variant_get(body.get(), "(i&s)", &delta, &dir);
    std::string d = dir;
    Orientation o;
    // Just these two spellings of each direction are accepted; "HORIZONTAL", for example, gets the
    // error that names it.
    if (d == "Horizontal" || d == "horizontal") {
      o = Orientation::Horizontal;
    } else if (d == "Vertical" || d == "vertical") {
      o = Orientation::Vertical;
    } else {
      co_return refuse(dbus::kErrorInvalidArgs, "unknown orientation '" + d + "'");
    }
    op = [delta, o](TrayObject& t) { t.scroll(delta, o); };
  } else {
    const gchar* token = nullptr;
    g_variant_get(body.get(), "(&s)", &token);
    op = [token = std::string(token)](TrayObject& t) { t.provide_xdg_activation_token(token); };
  }
  auto guard = co_await state_->lock.lock();
  auto& state = state_->locked(guard);
  op(*state.tray);
  // Announced while the lock is still held, so no other call can alter the state between the
  // operation and the comparison. Without a sink nothing is announced and the call still succeeds.
  if (auto sink = sink_->get()) (void)announce_changes(state, *sink);  // its error is dropped
  guard.unlock();
  co_return empty_reply();
}

Task<std::expected<Variant, DbusError>> ItemInterface::get(std::string name) {
  for (const auto& p : kItemProperties) {
    if (name != p.name) continue;
    // Only Menu and ItemIsMenu have no getter. Menu is a fixed path, so whatever is left here is
    // ItemIsMenu; another entry without a getter would need its own test.
    if (!p.getter) {
      if (name == "Menu") co_return Variant::take(g_variant_new_object_path(kMenuPath));
      co_return Variant::take(g_variant_new_boolean(state_->menu_on_activate));
    }
    auto task = read_property(state_, *p.getter);
    co_return co_await std::move(task);
  }
  co_return std::unexpected(
      DbusError::reply(dbus::kErrorUnknownProperty, "Unknown property '" + name + "'"));
}

Task<std::vector<std::pair<std::string, Variant>>> ItemInterface::get_all() {
  std::vector<std::pair<std::string, Variant>> out;
  for (const auto& p : kItemProperties) {
    auto task = get(p.name);
    auto v = co_await std::move(task);
    // A property whose read fails is left out, and the others are still returned.
    if (v) out.emplace_back(p.name, std::move(*v));
  }
  co_return out;
}

// No property of the item can be written, so every name gets the same error.
DbusError ItemInterface::set(std::string name) {
  return DbusError::reply(dbus::kErrorUnknownProperty, "Unknown property '" + name + "'");
}

// ---- the menu ----

const InterfaceInfo& MenuInterface::info() const {
  // As with the item, the argument types must match what call() unpacks, and the "out" types must
  // match the replies it builds.
  static const InterfaceInfo i{
      kMenuInterface,
      {{"GetLayout",
        {{"parent_id", "i", "in"},
         {"recursion_depth", "i", "in"},
         {"property_names", "as", "in"},
         {"", "u", "out"},
         {"", "(ia{sv}av)", "out"}}},
       {"GetGroupProperties",
        {{"ids", "ai", "in"}, {"property_names", "as", "in"}, {"", "a(ia{sv})", "out"}}},
       {"GetProperty", {{"id", "i", "in"}, {"name", "s", "in"}, {"", "v", "out"}}},
       {"Event",
        {{"id", "i", "in"}, {"event_id", "s", "in"}, {"data", "v", "in"}, {"timestamp", "u", "in"}}},
       {"EventGroup", {{"events", "a(isvu)", "in"}, {"", "ai", "out"}}},
       {"AboutToShow", {{"id", "i", "in"}, {"", "b", "out"}}},
       {"AboutToShowGroup", {{"ids", "ai", "in"}, {"", "ai", "out"}, {"", "ai", "out"}}}},
      {{"ItemsPropertiesUpdated", {{"updated_props", "a(ia{sv})", ""}, {"removed_props", "a(ias)", ""}}},
       {"LayoutUpdated", {{"revision", "u", ""}, {"parent", "i", ""}}}},
      {{"IconThemePath", "as"}, {"Status", "s"}, {"TextDirection", "s"}, {"Version", "u"}}};
  return i;
}

// Builds the layout tree below parent_id without recursion, as a walk that finishes children
// before their parent. A node is met twice on the stack: first it pushes its children, then it is
// popped and takes their finished variants. For a root with children A and B the stack becomes
// root, B, A; A and B finish in that order, and the root takes the last two entries of `finished`.
// The caller holds the state's lock.
std::expected<Variant, DbusError> get_layout(TrayServiceState& state, std::int32_t parent_id,
                                             std::int32_t depth_limit,
                                             const std::vector<std::string>& names) {
  const auto& menu = state.flattened_menu;
  auto start = index_of_id(state.id_offset, menu.size(), parent_id);
  if (!start) return std::unexpected(DbusError::reply(dbus::kErrorInvalidArgs, "parentId not found"));
  struct Work {
    std::size_t index;
    std::int32_t depth;
    bool expanded;
  };
  // A negative limit means the whole tree. With limit 0 only the parent itself is returned, with
  // limit 1 also its children: the root passes 0 < 1, while a child fails 1 < 1.
  auto within = [depth_limit](std::int32_t depth) { return depth_limit < 0 || depth < depth_limit; };
  std::vector<Work> work{{*start, 0, false}};
  std::vector<GVariant*> finished;  // floating, each a variant holding a node
  GVariant* layout = nullptr;
  while (!work.empty()) {
    Work& top = work.back();
    if (!top.expanded) {
      top.expanded = true;
      if (within(top.depth)) {
        Work parent = top;  // `top` goes when the stack grows
        const auto& children = menu[parent.index].children;
        // Pushed in reverse, so the first child is on top and finishes first, which keeps menu
        // order in `finished`.
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
          work.push_back({*it, parent.depth + 1, false});
        }
      }
      continue;
    }
    Work done = top;
    work.pop_back();
    const FlatMenuItem& item = menu[done.index];
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    // Must be the same test as on the first visit. A node cut off by the limit pushed no children,
    // and without the test it would take variants that belong to its siblings.
    if (within(done.depth)) {
      std::size_t n = item.children.size();
      for (std::size_t k = finished.size() - n; k < finished.size(); ++k) {
        g_variant_builder_add_value(&kids, finished[k]);
      }
      finished.resize(finished.size() - n);
    }
    // Whether the item has children is read from the menu, not from `kids`, so a node cut off by
    // the depth limit is still described as having some. g_variant_new consumes the builder.
    GVariant* node = g_variant_new("(i@a{sv}av)", id_of_index(state.id_offset, done.index),
                                   property_map_gvariant(menu_item_properties(item, names, !item.children.empty())),
                                   &kids);
    // An empty stack means this was the start node. It stays unwrapped, as the reply wants the
    // bare structure, while every other node goes into a parent's "av" and needs a variant around
    // it.
    if (work.empty()) {
      layout = node;
    } else {
      finished.push_back(g_variant_new_variant(node));
    }
  }
  // The revision is read under the same lock as the tree, so the two belong together.
  return Variant::take(g_variant_new("(u@(ia{sv}av))", state.revision, layout));
}

// EventGroup is handled on its own, with its list unpacked before the lock is taken. The other
// members run under one lock, put their result in `answer` and leave through the common end. The
// final branch takes any remaining name as AboutToShowGroup, so only members listed in info() may
// arrive here.
Task<MethodAnswer> MenuInterface::call(std::string member, Variant body) {
  GVariant* b = body.get();
  if (member == "EventGroup") {
    std::vector<MenuEvent> events;
    GVariant* list = g_variant_get_child_value(b, 0);
    GVariantIter it;
    g_variant_iter_init(&it, list);
    gint32 id;
    const gchar* event_id;
    GVariant* data;
    guint32 ts;
    while (g_variant_iter_next(&it, "(i&svu)", &id, &event_id, &data, &ts)) {
      events.push_back({id, event_id});
      // Each round gets its own reference to the data variant, which must be released. Neither the
      // data nor the timestamp is passed on.
      g_variant_unref(data);
    }
    g_variant_unref(list);
    if (events.empty()) co_return refuse(dbus::kErrorInvalidArgs, "Empty events");
    auto guard = co_await state_->lock.lock();
    auto sink = sink_->get();
    if (!sink) co_return refuse(dbus::kErrorFailed, "the tray service is not running");
    auto r = event_group(state_->locked(guard), *sink, events);
    guard.unlock();
    if (!r) co_return std::unexpected(r.error());
    GVariantBuilder ids;
    g_variant_builder_init(&ids, G_VARIANT_TYPE("ai"));
    for (auto i : *r) g_variant_builder_add(&ids, "i", i);
    co_return Variant::take(g_variant_new("(ai)", &ids));
  }
  auto guard = co_await state_->lock.lock();
  auto& state = state_->locked(guard);
  MethodAnswer answer;
  if (member == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(b, "(ii@as)", &parent, &depth, &names);
    auto wanted = strings_of(names);
    // "@as" hands over a new reference, released once the names are copied.
    g_variant_unref(names);
    auto r = get_layout(state, parent, depth, wanted);
    answer = r ? MethodAnswer(std::move(*r)) : MethodAnswer(std::unexpected(r.error()));
  } else if (member == "Event") {
    gint32 id = 0;
    const gchar* event_id = nullptr;
    GVariant* data = nullptr;
    guint32 ts = 0;
    g_variant_get(b, "(i&svu)", &id, &event_id, &data, &ts);
    // Copied out of the body before the event is handled.
    std::string ev = event_id;
    g_variant_unref(data);
    auto sink = sink_->get();
    if (!sink) {
      answer = refuse(dbus::kErrorFailed, "the tray service is not running");
    } else {
      auto r = menu_item_event(state, *sink, id, ev, true);
      answer = r ? empty_reply() : MethodAnswer(std::unexpected(r.error()));
    }
  } else if (member == "GetGroupProperties") {
    GVariant* ids_v = nullptr;
    GVariant* names_v = nullptr;
    g_variant_get(b, "(@ai@as)", &ids_v, &names_v);
    auto ids = ints_of(ids_v);
    auto names = strings_of(names_v);
    g_variant_unref(ids_v);
    g_variant_unref(names_v);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    const auto& menu = state.flattened_menu;
    // Adds one item's id and its wanted properties to the reply; used for the whole menu and for
    // single ids alike.
    auto add = [&](std::int32_t id, std::size_t index) {
      const auto& item = menu[index];
      g_variant_builder_add(&out, "(i@a{sv})", id,
                            property_map_gvariant(menu_item_properties(item, names, !item.children.empty())));
    };
    // An empty id list asks for every item. Otherwise the order of the request is kept, and ids
    // not in the menu are skipped without an error, unlike in GetProperty.
    if (ids.empty()) {
      for (std::size_t i = 0; i < menu.size(); ++i) add(id_of_index(state.id_offset, i), i);
    } else {
      for (auto id : ids) {
        if (auto index = index_of_id(state.id_offset, menu.size(), id)) add(id, *index);
      }
    }
    answer = Variant::take(g_variant_new("(a(ia{sv}))", &out));
  } else if (member == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(b, "(i&s)", &id, &name);
    auto index = index_of_id(state.id_offset, state.flattened_menu.size(), id);
    if (!index) {
      answer = refuse(dbus::kErrorInvalidArgs, "id not found");
    } else {
      const auto& item = state.flattened_menu[*index];
      auto map = menu_item_properties(item, {std::string(name)}, !item.children.empty());
      // One name was asked for, so the map's first entry is the answer, and an empty map means
      // there is nothing to return.
      if (map.empty()) {
        answer = refuse(dbus::kErrorInvalidArgs, "property not found");
      } else {
        answer = Variant::take(g_variant_new("(v)", property_value_gvariant(map.front().second)));
      }
    }
  } else if (member == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(b, "(i)", &id);
    if (!index_of_id(state.id_offset, state.flattened_menu.size(), id)) {
      answer = refuse(dbus::kErrorInvalidArgs, "id not found");
    } else {
      // A known id always gets FALSE: the host need not fetch the menu again before showing it.
      answer = Variant::take(g_variant_new("(b)", FALSE));
    }
  } else {  // AboutToShowGroup
    // The first list of the reply stays empty, since no menu asks to be fetched again; the second
    // holds the ids that were not found. With 99 unknown, [0, 99] gives [] and [99], [99] alone
    // gives an error, and [] gives two empty lists. Id 0 is accepted without a lookup.
    GVariant* ids_v = g_variant_get_child_value(b, 0);
    auto ids = ints_of(ids_v);
    g_variant_unref(ids_v);
    GVariantBuilder none, errors;
    g_variant_builder_init(&none, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::size_t failed = 0;
    for (auto id : ids) {
      if (id != 0 && !index_of_id(state.id_offset, state.flattened_menu.size(), id)) {
        g_variant_builder_add(&errors, "i", id);
        ++failed;
      }
    }
    if (!ids.empty() && failed == ids.size()) {
      // Builders that never reach g_variant_new must be cleared by hand, or their memory is lost.
      g_variant_builder_clear(&none);
      g_variant_builder_clear(&errors);
      answer = refuse(dbus::kErrorInvalidArgs, "None of the id in the group can be found");
    } else {
      answer = Variant::take(g_variant_new("(aiai)", &none, &errors));
    }
  }
  // By now the answer is complete, so nothing reads the state after the lock is released.
  guard.unlock();
  co_return answer;
}

Task<std::expected<Variant, DbusError>> MenuInterface::get(std::string name) {
  std::optional<Property> p;
  // Version is a constant and returns before any state is read. The other names select a key for
  // read_property, and a name that selects none is refused.
  if (name == "Version") co_return Variant::take(g_variant_new_uint32(3));
  if (name == "TextDirection") p = Property::MenuTextDirection;
  if (name == "Status") p = Property::MenuStatus;
  if (name == "IconThemePath") p = Property::MenuIconThemePath;
  if (!p) {
    co_return std::unexpected(
        DbusError::reply(dbus::kErrorUnknownProperty, "Unknown property '" + name + "'"));
  }
  auto task = read_property(state_, *p);
  co_return co_await std::move(task);
}

Task<std::vector<std::pair<std::string, Variant>>> MenuInterface::get_all() {
  std::vector<std::pair<std::string, Variant>> out;
  for (const char* name : {"Version", "TextDirection", "Status", "IconThemePath"}) {
    auto task = get(name);
    auto v = co_await std::move(task);
    // As with the item, a property that cannot be read is left out.
    if (v) out.emplace_back(name, std::move(*v));
  }
  co_return out;
}

// The menu's properties are read-only too, so every name is refused.
DbusError MenuInterface::set(std::string name) {
  return DbusError::reply(dbus::kErrorUnknownProperty, "Unknown property '" + name + "'");
}

// ---- the watcher ----

Task<std::expected<void, DbusError>> WatcherClient::register_with_watcher(std::string service_name) {
  // The service name is the only argument, and "()" says that an empty reply is expected. A failed
  // call comes back as the error, with no second try here.
  auto args = Variant::take(g_variant_new("(s)", service_name.c_str()));
  auto task = conn_->call(kWatcherName, kWatcherPath, kWatcherInterface,
                          "RegisterStatusNotifierItem", std::move(args), "()", timeout_);
  auto r = co_await std::move(task);
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, DbusError>{};
}

Task<std::expected<bool, DbusError>> WatcherClient::host_registered_query() {
  // Reads the watcher's property through the standard Properties interface, whose Get wraps the
  // value in a variant; hence the reply type "(v)".
  auto args = Variant::take(g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"));
  auto task = conn_->call(kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                          std::move(args), "(v)", timeout_);
  auto r = co_await std::move(task);
  if (!r) co_return std::unexpected(r.error());
  GVariant* inner = nullptr;
  g_variant_get(r->get(), "(v)", &inner);
  // Takes over the reference that g_variant_get returned, so it is released on both ways out.
  auto value = Variant::take(inner);
  // Checked first because g_variant_get_boolean on another type returns FALSE after a logged
  // complaint, which would look like a watcher without a host.
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
    co_return std::unexpected(DbusError::failure(
        "IsStatusNotifierHostRegistered is not a boolean but " + value.type()));
  }
  co_return g_variant_get_boolean(value.get()) != FALSE;
}

}  // namespace brennoak::tray_service

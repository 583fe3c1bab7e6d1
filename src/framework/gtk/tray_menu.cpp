// The tray menu as a DBusMenu object (com.canonical.dbusmenu), the menu that a StatusNotifier
// host reads through the item's Menu property and shows itself. The layout is fixed for the
// life of the tray icon, so its revision never changes; a host's "clicked" on an item runs
// the item as the GTK menu's activation does.
#include <string_view>

#include "framework/gtk/internal.h"

namespace fw::gtk {

// Works recursively and keeps the order of the items. A kept "quit" becomes a Normal item with the
// id "quit", so a click on it reaches the same callback as the application's own items. A submenu
// is rebuilt from its filtered items and stays in the menu even when none of them are left.
std::vector<MenuItem> tray_items(const std::vector<MenuItem>& items) {
  std::vector<MenuItem> out;
  for (const auto& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::Predefined:
        // The others act on a focused window's contents or on the application's menu bar,
        // which a tray menu has neither of.
        if (item.predefined == "quit")
          out.push_back(MenuItem::normal("quit", item.title.empty() ? "Quit" : item.title));
        break;
      case MenuItem::Kind::Submenu: out.push_back(MenuItem::submenu(item.title, tray_items(item.items))); break;
      case MenuItem::Kind::Normal:
      case MenuItem::Kind::Separator: out.push_back(item); break;
    }
  }
  return out;
}

namespace {

constexpr guint32 LAYOUT_REVISION = 1;

// GDBus checks incoming calls against this description before it hands them to on_call. The
// argument types here and the format strings of g_variant_get there have to change together, and
// so do the reply types.
const char* const MENU_XML =
    "<node><interface name='com.canonical.dbusmenu'>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "<method name='GetLayout'><arg type='i' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='u' direction='out'/><arg type='(ia{sv}av)' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg type='ai' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a(ia{sv})' direction='out'/></method>"
    "<method name='GetProperty'><arg type='i' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<method name='Event'><arg type='i' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='in'/><arg type='u' direction='in'/></method>"
    "<method name='EventGroup'><arg type='a(isvu)' direction='in'/><arg type='ai' direction='out'/></method>"
    "<method name='AboutToShow'><arg type='i' direction='in'/><arg type='b' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg type='ai' direction='in'/><arg type='ai' direction='out'/>"
    "<arg type='ai' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})'/><arg type='a(ias)'/></signal>"
    "<signal name='LayoutUpdated'><arg type='u'/><arg type='i'/></signal>"
    "<signal name='ItemActivationRequested'><arg type='i'/><arg type='u'/></signal>"
    "</interface></node>";

// A label as the protocol reads it: an underscore marks the access key, so a literal one is doubled.
std::string menu_label(const std::string& title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    // "save_as" goes out as "save__as", which a host shows with a single underscore.
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Holds the menu tree flattened into one vector, where an item's index is its id on the bus. The
// constructor fills it before registering the object, and nothing changes it afterwards, so an id
// means the same item for the object's whole life.
class BusMenu final : public ExportedMenu {
 public:
  BusMenu(GDBusConnection* bus, const char* path, const std::vector<MenuItem>& items,
          std::function<void(const std::string&)> on_item)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), on_item_(std::move(on_item)) {
    // Has to come before add(): the first slot gives the root its id 0, and the top-level items
    // are hung under it. Its default kind, Submenu, makes it report that it has children.
    nodes_.push_back(Node{});  // the root, id 0
    add(items, 0);
    info_ = g_dbus_node_info_new_for_xml(MENU_XML, nullptr);
    // The empty third entry is the property setter: MENU_XML declares every property read-only.
    static const GDBusInterfaceVTable vtable = {&BusMenu::on_call, &BusMenu::on_get, nullptr, {}};
    // GDBus keeps the bare `this` as the data for on_call, so the object must stay at its address
    // until the destructor unregisters it. A failed registration gives 0, which exported()
    // reports.
    object_ = g_dbus_connection_register_object(bus_, path, info_->interfaces[0], &vtable, this, nullptr, nullptr);
  }
  ~BusMenu() override {
    // First of all, so that no call from a host is dispatched to an object being torn down. The id
    // is 0 when the registration failed, and then there is nothing to take back.
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_node_info_unref(info_);
    g_object_unref(bus_);
  }
  bool exported() const override { return object_ != 0; }

 private:
  struct Node {
    MenuItem::Kind kind = MenuItem::Kind::Submenu;
    std::string action;  // the item's id (Normal)
    std::string label;
    bool enabled = true;
    std::vector<gint32> children;
  };

  // Numbers the items depth first, a submenu before its contents. For A, a submenu S holding B,
  // then C: A is 1, S is 2, B is 3 and C is 4; the root's children are 1, 2, 4 and those of S are
  // 3.
  void add(const std::vector<MenuItem>& items, gint32 parent) {
    for (const auto& item : items) {
      const auto id = static_cast<gint32>(nodes_.size());
      nodes_.push_back(Node{item.kind, item.id, item.title, item.enabled, {}});
      // The parent is looked up by index each time, since push_back may move the nodes and would
      // leave a reference to it dangling.
      nodes_[parent].children.push_back(id);
      if (item.kind == MenuItem::Kind::Submenu) add(item.items, id);
    }
  }

  // The check for ids that come from a host: null for a negative one or one past the end.
  // properties() and layout() index without checking, so a host's id passes through here first.
  const Node* node(gint32 id) const {
    return id >= 0 && static_cast<std::size_t>(id) < nodes_.size() ? &nodes_[id] : nullptr;
  }

  // The item's properties, all of them or only those `names` lists (a null-ended array).
  GVariant* properties(gint32 id, const char* const* names) const {
    const Node& n = nodes_[id];
    auto wanted = [names](std::string_view name) {
      // An empty list of names asks for everything, the same as no list.
      if (!names || !*names) return true;
      for (auto p = names; *p; ++p)
        if (name == *p) return true;
      return false;
    };
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // Takes over the fresh, floating value either way: the builder sinks it, or it is sunk and
    // released here when the host did not ask for it.
    auto put = [&](const char* name, GVariant* value) {
      if (wanted(name))
        g_variant_builder_add(&b, "{sv}", name, value);
      else
        g_variant_unref(g_variant_ref_sink(value));
    };
    if (n.kind == MenuItem::Kind::Separator) {
      put("type", g_variant_new_string("separator"));
    } else {
      if (id != 0) put("label", g_variant_new_string(menu_label(n.label).c_str()));
      if (n.kind == MenuItem::Kind::Normal) put("enabled", g_variant_new_boolean(n.enabled));
      if (n.kind == MenuItem::Kind::Submenu) put("children-display", g_variant_new_string("submenu"));
    }
    // The result is floating: the caller puts it into another variant or sinks it itself.
    return g_variant_builder_end(&b);
  }

  // (ia{sv}av), with `depth` levels of children below (all when negative).
  GVariant* layout(gint32 id, gint32 depth, const char* const* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // With depth 1 the children are listed, but each is built with depth 0 and so has an empty
    // child list. A negative depth is passed on unchanged and never reaches 0, so the recursion
    // ends only at the leaves.
    if (depth != 0)
      for (gint32 child : nodes_[id].children)
        g_variant_builder_add(&children, "v", layout(child, depth < 0 ? depth : depth - 1, names));
    return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
  }

  // Answers the call, which uses up the invocation: a caller must return at once and not answer
  // again.
  static void unknown(GDBusMethodInvocation* invocation, gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "the menu has no item %d", id);
  }

  // The item's action, when a host's event on it runs one.
  std::optional<std::string> action_of(gint32 id, const char* event) const {
    const Node* n = node(id);
    if (!n || g_strcmp0(event, "clicked") != 0) return std::nullopt;
    // A click on a disabled item is dropped here too, whatever the host let the user do. The host
    // still gets a normal reply.
    if (n->kind != MenuItem::Kind::Normal || !n->enabled) return std::nullopt;
    return n->action;
  }

  // Last of all in a call: an item may end the tray, and this menu with it.
  void run(const std::vector<std::string>& actions) const {
    // The callback is copied because running it may destroy this object and on_item_ with it. From
    // here on only the copy and the caller's own `actions` are touched, so the remaining actions
    // of a group still run.
    auto on_item = on_item_;
    for (const auto& a : actions)
      if (on_item) on_item(a);
  }

  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                          gpointer) {
    const std::string_view p = property;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection")
      return g_variant_new_string(gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL ? "rtl" : "ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // Every branch answers the invocation exactly once. Strings read with "&s" point into `params`
  // and are not freed.
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer data) {
    const auto* self = static_cast<const BusMenu*>(data);
    const std::string_view m = method;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = -1;
      const char** names = nullptr;
      // "^a&s" allocates only the array, while its strings stay in `params`: hence g_free rather
      // than g_strfreev, and only after the layout is built.
      g_variant_get(params, "(ii^a&s)", &parent, &depth, &names);
      if (!self->node(parent)) {
        g_free(names);
        return unknown(invocation, parent);
      }
      GVariant* tree = self->layout(parent, depth, names);
      g_free(names);
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", LAYOUT_REVISION, tree));
    }
    if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      const char** names = nullptr;
      g_variant_get(params, "(ai^a&s)", &ids, &names);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      // Ids the menu does not have are left out of the reply rather than failing the whole call.
      while (g_variant_iter_next(ids, "i", &id))
        if (self->node(id)) g_variant_builder_add(&b, "(i@a{sv})", id, self->properties(id, names));
      g_variant_iter_free(ids);
      g_free(names);
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
    }
    if (m == "GetProperty") {
      gint32 id = 0;
      const char* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      if (!self->node(id)) return unknown(invocation, id);
      // A list of one name, so that properties() builds just the one asked for.
      const char* names[] = {name, nullptr};
      GVariant* props = self->properties(id, names);
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      // The looked-up value has its own reference and outlives the dictionary, which is still
      // floating and must be sunk before it can be released.
      g_variant_unref(g_variant_ref_sink(props));
      if (!value)
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                     "the item %d has no property \"%s\"", id, name);
      GVariant* answer = g_variant_new("(v)", value);
      g_variant_unref(value);
      return g_dbus_method_invocation_return_value(invocation, answer);
    }
    if (m == "Event") {
      gint32 id = 0;
      const char* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!self->node(id)) return unknown(invocation, id);
      auto action = self->action_of(id, event);
      // The reply goes out before the action runs, as the action may destroy `self`. The action
      // was copied out of the node above for the same reason.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (action) self->run({*action});
      return;
    }
    if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // Actions are gathered first and run after the reply. With clicks on item 1 and on an
      // unknown 99, the host is told of 99 as an error and the action of item 1 still runs.
      std::vector<std::string> actions;
      gint32 id = 0;
      const char* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (!self->node(id))
          g_variant_builder_add(&errors, "i", id);
        else if (auto action = self->action_of(id, event))
          actions.push_back(std::move(*action));
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      self->run(actions);
      return;
    }
    if (m == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(params, "(i)", &id);
      if (!self->node(id)) return unknown(invocation, id);
      // False tells the host that it need not read the layout again before showing the item.
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    }
    if (m == "AboutToShowGroup") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai)", &ids);
      GVariantBuilder updates, errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      // Only unknown ids are noted. `updates` stays empty, as no item ever needs a new reading.
      while (g_variant_iter_next(ids, "i", &id))
        if (!self->node(id)) g_variant_builder_add(&errors, "i", id);
      g_variant_iter_free(ids);
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
    }
    // Reached only by a method that MENU_XML declares and no branch above handles.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
  }

  GDBusConnection* bus_;
  std::function<void(const std::string&)> on_item_;
  std::vector<Node> nodes_;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
};

}  // namespace

// Returns an object even when the registration on the bus failed, so the caller has to ask
// exported(). Destroying the object takes the menu off the bus.
std::unique_ptr<ExportedMenu> export_menu(GDBusConnection* bus, const char* path, const std::vector<MenuItem>& items,
                                          std::function<void(const std::string&)> on_item) {
  return std::make_unique<BusMenu>(bus, path, items, std::move(on_item));
}

}  // namespace fw::gtk

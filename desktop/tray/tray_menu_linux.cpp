/*
 * Builds the tray menu from a TrayMenu and serves it over D-Bus. A client fetches the layout with
 * GetLayout, and its clicks come back as Event or EventGroup, which clicked() turns into a call of
 * one of the menu's actions. ChangeTrayMenu replaces the entries, raises the revision and signals
 * clients to fetch the layout again. Item ids tie the two directions together: layout() gives them
 * out and clicked() must read them the same way.
 */
#include "desktop/tray/tray_menu_linux.h"

#include <string>
#include <utility>
#include <vector>

namespace dovetun {
namespace {

// The menu's fixed items; a configuration's item is kFirstEntry plus its place in the list.
constexpr gint32 kRootId = 0;
constexpr gint32 kShowId = 1;
constexpr gint32 kQuitId = 2;
constexpr gint32 kFirstSeparatorId = 3;
constexpr gint32 kSecondSeparatorId = 4;
// Must stay above the fixed ids: clicked() takes ids from here on as places in the list, so 102 is
// entries[2].
constexpr gint32 kFirstEntry = 100;

constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// Builds the a{sv} map of an item. The "v" in the format wraps each value in a variant and takes
// over its floating reference, so callers pass fresh values and release nothing.
GVariant* properties(std::initializer_list<std::pair<const char*, GVariant*>> members) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (auto& [key, value] : members) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

GVariant* label(const std::string& text) { return g_variant_new_string(text.c_str()); }

// An item without children: the last member is an empty array of variants, whose type must be
// given. The @ marks take props and that array as ready-made values.
GVariant* menuItem(gint32 id, GVariant* props) {
  return g_variant_new("(i@a{sv}@av)", id, props,
                       g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
}

GVariant* separator(gint32 id) {
  return menuItem(id, properties({{"type", g_variant_new_string("separator")}}));
}

// Waiting and reconnecting count as on, so the checkmark agrees with what a click does:
// TrayController::act stops a run in these states.
bool isOn(TrayRunState state) {
  return state == TrayRunState::kRunning || state == TrayRunState::kWaiting ||
         state == TrayRunState::kReconnecting;
}

// An entry that runs in another process is greyed out and unchecked; act() ignores a click on it
// as well.
GVariant* entryItem(gint32 id, const TrayEntry& entry) {
  return menuItem(
      id, properties({{"label", label(entry.label)},
                      {"enabled", g_variant_new_boolean(entry.state != TrayRunState::kElsewhere)},
                      {"toggle-type", g_variant_new_string("checkmark")},
                      {"toggle-state", g_variant_new_int32(isOn(entry.state) ? 1 : 0)}}));
}

// The whole menu, whatever part was asked for: it is small, and clients ask for the root.
GVariant* layout(const TrayMenu& menu) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // The protocol wants children as an array of variants, so each item is wrapped in one here.
  auto add = [&](GVariant* child) { g_variant_builder_add(&children, "v", child); };
  add(menuItem(kShowId, properties({{"label", label("显示窗口")}})));
  // Left out for an empty list, where it would stand right next to the second separator. With two
  // entries the ids run 1, 3, 100, 101, 4, 2; with none, 1, 4, 2.
  if (!menu.view.entries.empty()) add(separator(kFirstSeparatorId));
  for (std::size_t index = 0; index < menu.view.entries.size(); ++index) {
    add(entryItem(kFirstEntry + static_cast<gint32>(index), menu.view.entries[index]));
  }
  add(separator(kSecondSeparatorId));
  add(menuItem(kQuitId, properties({{"label", label("退出")}})));
  return g_variant_new("(i@a{sv}@av)", kRootId,
                       properties({{"children-display", g_variant_new_string("submenu")}}),
                       g_variant_builder_end(&children));
}

// Acts on a click on the menu's item id; false for an id the menu does not have.
bool clicked(TrayMenu& menu, gint32 id) {
  if (id == kShowId) {
    menu.actions.showWindow();
  } else if (id == kQuitId) {
    menu.actions.quit();
  } else if (id >= kFirstEntry &&
             static_cast<std::size_t>(id - kFirstEntry) < menu.view.entries.size()) {
    // The lower bound is tested first, so the subtraction cannot go below zero before the cast to
    // an unsigned type. With three entries, 100 to 102 get here and 103 falls to the branch below.
    // What is passed on is the configuration's own id, not its place.
    menu.actions.toggle(menu.view.entries[static_cast<std::size_t>(id - kFirstEntry)].id);
  } else {
    // The root and the separators do nothing when clicked but do exist, so EventGroup must not
    // report them as errors.
    return id == kRootId || id == kFirstSeparatorId || id == kSecondSeparatorId;
  }
  return true;
}

void menuCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* menu = static_cast<TrayMenu*>(data);
  const std::string name = method;
  if (name == "GetLayout") {
    // The revision goes out with the layout so that a client can match it to the number in
    // LayoutUpdated.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", menu->revision, layout(*menu)));
  } else if (name == "GetGroupProperties") {
    // Clients read the properties from the layout; an empty answer is a valid one.
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@a(ia{sv}))", g_variant_new_array(G_VARIANT_TYPE("(ia{sv})"), nullptr, 0)));
  } else if (name == "GetProperty") {
    g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                               "no such property");
  } else if (name == "Event") {
    gint32 id = 0;
    const char* eventId = nullptr;
    // The & borrows the string from parameters, so there is nothing to free; the nulls skip the
    // data and the timestamp.
    g_variant_get(parameters, "(i&svu)", &id, &eventId, nullptr, nullptr);
    // Answered first, so the client does not wait while the action runs. Event has no way to
    // report an unknown id, so the result of clicked() is dropped.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (std::string(eventId) == "clicked") clicked(*menu, id);
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    // Allocates the iterator, which is why it is freed below.
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const char* eventId = nullptr;
    // Gathers the ids first, so that the iterator is freed before any action runs.
    std::vector<gint32> clickedIds;
    while (g_variant_iter_next(events, "(i&svu)", &id, &eventId, nullptr, nullptr)) {
      // Other events are passed over and never count as errors, whatever their id.
      if (std::string(eventId) == "clicked") clickedIds.push_back(id);
    }
    g_variant_iter_free(events);
    for (gint32 each : clickedIds) {
      // With two entries, clicks on 1 and 150 show the window and return 150 in idErrors.
      if (!clicked(*menu, each)) g_variant_builder_add(&errors, "i", each);
    }
    // Unlike Event, this answers after the actions, as only they tell which ids failed.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai)", g_variant_builder_end(&errors)));
  } else if (name == "AboutToShow") {
    // No update is needed on opening, since ChangeTrayMenu announces each change when it happens.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    // The first array names the items to update and the second the unknown ids; both are empty
    // whatever ids were asked for.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", name.c_str());
  }
}

GVariant* menuProperty(GDBusConnection*, const char*, const char*, const char*, const char* name,
                       GError**, gpointer) {
  // Has a branch for each property that kMenuXml declares; GDBus refuses other names before it
  // gets here.
  const std::string property = name;
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string("ltr");
  if (property == "Status") return g_variant_new_string("normal");
  if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

}  // namespace

bool ServeDBusObject(GDBusConnection* bus, const char* xml, const char* path,
                     const GDBusInterfaceVTable& vtable, gpointer data) {
  // GLib sets error only on failure, so each failing branch prints and frees it, and it is still
  // null when the second call gets it.
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  if (node == nullptr) {
    g_printerr("tray: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  // No function to free data is given, so data stays the caller's and must live as long as the
  // object is served.
  guint id = g_dbus_connection_register_object(bus, path, node->interfaces[0], &vtable, data,
                                               nullptr, &error);
  // The registration keeps its own reference to the interface, so the parsed node can go whether
  // or not registering worked.
  g_dbus_node_info_unref(node);
  // Registration ids are above zero; 0 means failure, such as a path where this interface is
  // already served.
  if (id == 0) {
    g_printerr("tray: serve %s: %s\n", path, error->message);
    g_error_free(error);
    return false;
  }
  return true;
}

bool ServeTrayMenu(GDBusConnection* bus, TrayMenu& menu) {
  // The null is the handler for setting properties; kMenuXml declares them all read-only.
  static const GDBusInterfaceVTable table = {menuCall, menuProperty, nullptr, {}};
  return ServeDBusObject(bus, kMenuXml, kTrayMenuPath, table, &menu);
}

void ChangeTrayMenu(GDBusConnection* bus, TrayMenu& menu, std::vector<TrayEntry> entries) {
  // The controller sends a whole view even when only the tooltip changed; this test keeps the
  // revision and open menus as they are then.
  if (menu.view.entries == entries) return;
  menu.view.entries = std::move(entries);
  // Raised after the entries are stored and before the signal, so a client that answers the signal
  // with GetLayout gets the new entries under the number it was told.
  ++menu.revision;
  if (bus == nullptr) return;
  // Naming the root as the parent tells clients to read the whole menu again, which is also what
  // layout() returns.
  g_dbus_connection_emit_signal(bus, nullptr, kTrayMenuPath, "com.canonical.dbusmenu",
                                "LayoutUpdated", g_variant_new("(ui)", menu.revision, kRootId),
                                nullptr);
}

}  // namespace dovetun

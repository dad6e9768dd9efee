// The tray icon on Linux: a StatusNotifierItem (org.kde.StatusNotifierItem) registered with the
// desktop's org.kde.StatusNotifierWatcher, with its menu served as com.canonical.dbusmenu, both
// on GIO's GDBus alone (the indicator libraries are GTK 3 only). Everything runs on the main
// context of the thread that made the tray, which is the window's.
#include "desktop/tray/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

namespace dovetun {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kIconName = "dovetun-client";          // the installed theme icon
constexpr const char* kAttentionOverlay = "dialog-warning";  // a standard theme icon

// The menu's fixed items; a configuration's item is kFirstEntry plus its place in the list.
constexpr gint32 kRootId = 0;
constexpr gint32 kShowId = 1;
constexpr gint32 kQuitId = 2;
constexpr gint32 kFirstSeparatorId = 3;
constexpr gint32 kSecondSeparatorId = 4;
constexpr gint32 kFirstEntry = 100;

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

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

// The item's state, shared with the callbacks of the bus; on the main context only, except
// hostPresent.
struct Item {
  TrayActions actions;
  TrayView view;
  guint32 revision = 1;
  GDBusConnection* bus = nullptr;
  std::string busName;
  bool registered = false;     // the watcher took the item
  bool hostRegistered = true;  // as the watcher says; true when it does not say
  std::atomic<bool> hostPresent{false};

  void updatePresence() { hostPresent = registered && hostRegistered; }
};

GVariant* emptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The program's icon as pixels, for hosts that do not find the theme icon (a run from the build
// tree): the sizes the program carries as resources, each ARGB32 in network byte order as the
// protocol wants. Empty where the resources are not linked in.
GVariant* iconPixmaps() {
  constexpr int kSizes[] = {16, 32, 48, 64};
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kSizes) {
    std::string path = "/org/dovetun/client/icons/" + std::to_string(size) + "x" +
                       std::to_string(size) + "/apps/dovetun-client.png";
    GdkPixbuf* image = gdk_pixbuf_new_from_resource(path.c_str(), nullptr);
    if (image == nullptr) continue;
    if (gdk_pixbuf_get_n_channels(image) == 4 && gdk_pixbuf_get_bits_per_sample(image) == 8) {
      const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
      const int stride = gdk_pixbuf_get_rowstride(image);
      const guint8* pixels = gdk_pixbuf_read_pixels(image);
      std::string argb;
      argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
      for (int y = 0; y < height; ++y) {
        const guint8* pixel = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x, pixel += 4) {
          argb += static_cast<char>(pixel[3]);
          argb.append(reinterpret_cast<const char*>(pixel), 3);
        }
      }
      g_variant_builder_add(
          &pixmaps, "(ii@ay)", width, height,
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    g_object_unref(image);
  }
  return g_variant_builder_end(&pixmaps);
}

// ---- The item's properties and methods ------------------------------------------------------

GVariant* itemProperty(GDBusConnection*, const char*, const char*, const char*, const char* name,
                       GError**, gpointer data) {
  auto* item = static_cast<Item*>(data);
  const std::string property = name;
  const bool attention = item->view.icon == TrayIcon::kAttention;
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string("dovetun-client");
  if (property == "Title") return g_variant_new_string("Dovetun Client");
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconName") return g_variant_new_string(kIconName);
  if (property == "IconThemePath") return g_variant_new_string("");
  if (property == "OverlayIconName") {
    return g_variant_new_string(attention ? kAttentionOverlay : "");
  }
  if (property == "AttentionIconName") return g_variant_new_string("");
  if (property == "IconPixmap") return iconPixmaps();
  if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") {
    return emptyPixmaps();
  }
  if (property == "ToolTip") {
    const std::string& tooltip = item->view.tooltip;
    auto newline = tooltip.find('\n');
    std::string title = tooltip.substr(0, newline);
    std::string body = newline == std::string::npos ? "" : tooltip.substr(newline + 1);
    return g_variant_new("(s@a(iiay)ss)", kIconName, emptyPixmaps(), title.c_str(), body.c_str());
  }
  if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (property == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void itemCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
              GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* item = static_cast<Item*>(data);
  const std::string name = method;
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate" || name == "SecondaryActivate") item->actions.showWindow();
}

// ---- The menu -------------------------------------------------------------------------------

GVariant* properties(std::initializer_list<std::pair<const char*, GVariant*>> members) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (auto& [key, value] : members) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

GVariant* label(const std::string& text) { return g_variant_new_string(text.c_str()); }

GVariant* menuItem(gint32 id, GVariant* props) {
  return g_variant_new("(i@a{sv}@av)", id, props,
                       g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
}

GVariant* separator(gint32 id) {
  return menuItem(id, properties({{"type", g_variant_new_string("separator")}}));
}

bool isOn(TrayRunState state) {
  return state == TrayRunState::kRunning || state == TrayRunState::kWaiting ||
         state == TrayRunState::kReconnecting;
}

GVariant* entryItem(gint32 id, const TrayEntry& entry) {
  return menuItem(
      id, properties({{"label", label(entry.label)},
                      {"enabled", g_variant_new_boolean(entry.state != TrayRunState::kElsewhere)},
                      {"toggle-type", g_variant_new_string("checkmark")},
                      {"toggle-state", g_variant_new_int32(isOn(entry.state) ? 1 : 0)}}));
}

// The whole menu, whatever part was asked for: it is small, and clients ask for the root.
GVariant* layout(const Item& item) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  auto add = [&](GVariant* child) { g_variant_builder_add(&children, "v", child); };
  add(menuItem(kShowId, properties({{"label", label("显示窗口")}})));
  if (!item.view.entries.empty()) add(separator(kFirstSeparatorId));
  for (std::size_t index = 0; index < item.view.entries.size(); ++index) {
    add(entryItem(kFirstEntry + static_cast<gint32>(index), item.view.entries[index]));
  }
  add(separator(kSecondSeparatorId));
  add(menuItem(kQuitId, properties({{"label", label("退出")}})));
  return g_variant_new("(i@a{sv}@av)", kRootId,
                       properties({{"children-display", g_variant_new_string("submenu")}}),
                       g_variant_builder_end(&children));
}

// Acts on a click on the menu's item id; false for an id the menu does not have.
bool clicked(Item& item, gint32 id) {
  if (id == kShowId) {
    item.actions.showWindow();
  } else if (id == kQuitId) {
    item.actions.quit();
  } else if (id >= kFirstEntry &&
             static_cast<std::size_t>(id - kFirstEntry) < item.view.entries.size()) {
    item.actions.toggle(item.view.entries[static_cast<std::size_t>(id - kFirstEntry)].id);
  } else {
    return id == kRootId || id == kFirstSeparatorId || id == kSecondSeparatorId;
  }
  return true;
}

void menuCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* item = static_cast<Item*>(data);
  const std::string name = method;
  if (name == "GetLayout") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", item->revision, layout(*item)));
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
    g_variant_get(parameters, "(i&svu)", &id, &eventId, nullptr, nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (std::string(eventId) == "clicked") clicked(*item, id);
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const char* eventId = nullptr;
    std::vector<gint32> clickedIds;
    while (g_variant_iter_next(events, "(i&svu)", &id, &eventId, nullptr, nullptr)) {
      if (std::string(eventId) == "clicked") clickedIds.push_back(id);
    }
    g_variant_iter_free(events);
    for (gint32 each : clickedIds) {
      if (!clicked(*item, each)) g_variant_builder_add(&errors, "i", each);
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai)", g_variant_builder_end(&errors)));
  } else if (name == "AboutToShow") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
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
  const std::string property = name;
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string("ltr");
  if (property == "Status") return g_variant_new_string("normal");
  if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// ---- Registration with the watcher ----------------------------------------------------------

void emit(Item& item, const char* path, const char* interface, const char* signal,
          GVariant* parameters = nullptr) {
  g_dbus_connection_emit_signal(item.bus, nullptr, path, interface, signal, parameters, nullptr);
}

void hostRegisteredRead(GObject* source, GAsyncResult* result, gpointer data) {
  auto* item = static_cast<Item*>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply == nullptr) return;  // a watcher that does not say: take the registration
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    item->hostRegistered = g_variant_get_boolean(value);
    item->updatePresence();
  }
  g_variant_unref(value);
  g_variant_unref(reply);
}

void registeredWithWatcher(GObject* source, GAsyncResult* result, gpointer data) {
  auto* item = static_cast<Item*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    g_printerr("tray: register with the status notifier watcher: %s\n", error->message);
    g_error_free(error);
    return;
  }
  g_variant_unref(reply);
  item->registered = true;
  item->updatePresence();
  g_dbus_connection_call(
      item->bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, hostRegisteredRead, item);
}

void watcherAppeared(GDBusConnection* bus, const char*, const char*, gpointer data) {
  auto* item = static_cast<Item*>(data);
  item->hostRegistered = true;
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", item->busName.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, registeredWithWatcher, item);
}

void watcherVanished(GDBusConnection*, const char*, gpointer data) {
  auto* item = static_cast<Item*>(data);
  item->registered = false;
  item->updatePresence();
}

void hostRegistered(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                    gpointer data) {
  auto* item = static_cast<Item*>(data);
  item->hostRegistered = true;
  item->updatePresence();
}

bool exportObject(Item& item, const char* xml, const char* path,
                  const GDBusInterfaceVTable& vtable) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  if (node == nullptr) {
    g_printerr("tray: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  guint id = g_dbus_connection_register_object(item.bus, path, node->interfaces[0], &vtable, &item,
                                               nullptr, &error);
  g_dbus_node_info_unref(node);
  if (id == 0) {
    g_printerr("tray: serve %s: %s\n", path, error->message);
    g_error_free(error);
    return false;
  }
  return true;
}

// A change of the view, handed to the main context.
struct Change {
  Item* item;
  TrayView view;
};

gboolean applyChange(gpointer data) {
  std::unique_ptr<Change> change(static_cast<Change*>(data));
  Item& item = *change->item;
  const bool iconChanged = item.view.icon != change->view.icon;
  const bool tooltipChanged = item.view.tooltip != change->view.tooltip;
  const bool menuChanged = item.view.entries != change->view.entries;
  item.view = std::move(change->view);
  if (item.bus == nullptr) return G_SOURCE_REMOVE;
  if (iconChanged) emit(item, kItemPath, "org.kde.StatusNotifierItem", "NewOverlayIcon");
  if (tooltipChanged) emit(item, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip");
  if (menuChanged) {
    ++item.revision;
    emit(item, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
         g_variant_new("(ui)", item.revision, kRootId));
  }
  return G_SOURCE_REMOVE;
}

class StatusNotifierTray final : public Tray {
 public:
  explicit StatusNotifierTray(TrayActions actions) : item(new Item) {
    item->actions = std::move(actions);
    // On the window's main context, where the bus then serves the item; at once when called
    // there.
    g_main_context_invoke(
        nullptr,
        +[](gpointer data) -> gboolean {
          start(static_cast<Item*>(data));
          return G_SOURCE_REMOVE;
        },
        item);
  }

  void Show(const TrayView& view) override {
    g_main_context_invoke(nullptr, applyChange, new Change{item, view});
  }

  bool HostPresent() const override { return item->hostPresent; }

  // Notices go through the desktop's notification service instead.
  bool ShowNotice(const std::string&, const std::string&) override { return false; }

 private:
  static void start(Item* item) {
    GError* error = nullptr;
    item->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (item->bus == nullptr) {  // no session: no tray host to reach either
      g_error_free(error);
      return;
    }
    static const GDBusInterfaceVTable itemTable = {itemCall, itemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menuTable = {menuCall, menuProperty, nullptr, {}};
    if (!exportObject(*item, kItemXml, kItemPath, itemTable) ||
        !exportObject(*item, kMenuXml, kMenuPath, menuTable)) {
      return;
    }
    // The name the protocol suggests; the watcher takes the item by it.
    item->busName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    g_bus_own_name_on_connection(item->bus, item->busName.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                 nullptr, nullptr, nullptr, nullptr);
    g_dbus_connection_signal_subscribe(item->bus, kWatcherName, kWatcherName,
                                       "StatusNotifierHostRegistered", kWatcherPath, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, hostRegistered, item, nullptr);
    g_bus_watch_name_on_connection(item->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   watcherAppeared, watcherVanished, item, nullptr);
  }

  // Never freed: the bus's callbacks and queued changes hold it, and the program keeps its tray
  // until it exits.
  Item* item;
};

}  // namespace

std::unique_ptr<Tray> SystemTray(TrayActions actions) {
  return std::make_unique<StatusNotifierTray>(std::move(actions));
}

}  // namespace dovetun

// The tray icon on Linux: a StatusNotifierItem (org.kde.StatusNotifierItem) registered with the
// desktop's org.kde.StatusNotifierWatcher, with its menu served as com.canonical.dbusmenu, both
// on GIO's GDBus alone (the indicator libraries are GTK 3 only; the menu is tray_menu_linux.cpp).
// Everything runs on the main context, the window's.
#include "desktop/tray/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "desktop/tray/tray_menu_linux.h"

namespace dovetun {
namespace {

// The watcher is told only a bus name, so hosts look for the item at this path, which the protocol
// fixes.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Both the watcher's bus name and its interface name; the calls below pass it for each.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kIconName = "dovetun-client";          // the installed theme icon
constexpr const char* kAttentionOverlay = "dialog-warning";  // a standard theme icon

// GDBus checks calls and property reads against this description before the handlers run. A
// property added here therefore needs a branch in itemProperty too, and the interface must stay
// the first in the node, the one ServeDBusObject registers.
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

// The item's state, shared with the callbacks of the bus; on the main context only, except
// hostPresent.
struct Item {
  TrayMenu menu;  // its view's icon and tooltip are the item's too
  // Null until start() connects, and for good when there is no session bus; changes are then still
  // stored, but no signal is sent.
  GDBusConnection* bus = nullptr;
  std::string busName;
  bool registered = false;     // the watcher took the item
  bool hostRegistered = true;  // as the watcher says; true when it does not say
  bool passive = false;        // taken away: hosts hide a passive item
  std::atomic<bool> hostPresent{false};

  // Must follow each change of registered or hostRegistered. The result is atomic so that
  // HostPresent() can read it outside the main context.
  void updatePresence() { hostPresent = registered && hostRegistered; }
};

// The element type is given because an array without children has none to infer it from.
GVariant* emptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The program's icon as pixels, for hosts that do not find the theme icon (a run from the build
// tree): the sizes the program carries as resources, each ARGB32 in network byte order as the
// protocol wants. Empty where the resources are not linked in.
GVariant* iconPixmaps() {
  // A size that cannot be loaded or is in another pixel format is left out, so the array may hold
  // fewer than four icons.
  constexpr int kSizes[] = {16, 32, 48, 64};
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kSizes) {
    std::string path = "/org/dovetun/client/icons/" + std::to_string(size) + "x" +
                       std::to_string(size) + "/apps/dovetun-client.png";
    GdkPixbuf* image = gdk_pixbuf_new_from_resource(path.c_str(), nullptr);
    if (image == nullptr) continue;
    // The loop below steps four bytes a pixel and takes the fourth as alpha, so it needs 8-bit
    // RGBA.
    if (gdk_pixbuf_get_n_channels(image) == 4 && gdk_pixbuf_get_bits_per_sample(image) == 8) {
      const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
      // Rows may be padded, so a row starts at y times the stride and not at y times width times
      // 4.
      const int stride = gdk_pixbuf_get_rowstride(image);
      const guint8* pixels = gdk_pixbuf_read_pixels(image);
      std::string argb;
      argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
      for (int y = 0; y < height; ++y) {
        const guint8* pixel = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x, pixel += 4) {
          // Moves alpha to the front: the bytes 10 20 30 FF (R, G, B, A) become FF 10 20 30.
          // Appending byte by byte gives network order whatever the byte order of the machine.
          argb += static_cast<char>(pixel[3]);
          argb.append(reinterpret_cast<const char*>(pixel), 3);
        }
      }
      // The array copies argb's bytes, so the string may go at the end of this block. The @ in the
      // format takes the array as a ready-made value, and the builder takes over its floating
      // reference.
      g_variant_builder_add(
          &pixmaps, "(ii@ay)", width, height,
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    // Also reached by an image of another format; only a failed load, which has nothing to
    // release, skips it.
    g_object_unref(image);
  }
  return g_variant_builder_end(&pixmaps);
}

// ---- The item's properties and methods ------------------------------------------------------

GVariant* itemProperty(GDBusConnection*, const char*, const char*, const char*, const char* name,
                       GError**, gpointer data) {
  // Values are built afresh from the item at each read, so a signal such as NewToolTip needs to
  // carry nothing: the host reads the property again. The floating reference returned is taken
  // over by GDBus.
  auto* item = static_cast<Item*>(data);
  const std::string property = name;
  const bool attention = item->menu.view.icon == TrayIcon::kAttention;
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string("dovetun-client");
  if (property == "Title") return g_variant_new_string("Dovetun Client");
  // Trouble does not change the status; it shows only as the overlay below, which is why
  // applyChange signals NewOverlayIcon for it.
  if (property == "Status") return g_variant_new_string(item->passive ? "Passive" : "Active");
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
    // The first line becomes the title and the rest the body: "Dovetun Client\n2 个隧道运行中" gives
    // "Dovetun Client" and "2 个隧道运行中". Without a newline, substr takes the whole text as the title
    // and the body is empty.
    const std::string& tooltip = item->menu.view.tooltip;
    auto newline = tooltip.find('\n');
    std::string title = tooltip.substr(0, newline);
    std::string body = newline == std::string::npos ? "" : tooltip.substr(newline + 1);
    return g_variant_new("(s@a(iiay)ss)", kIconName, emptyPixmaps(), title.c_str(), body.c_str());
  }
  if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (property == "Menu") return g_variant_new_object_path(kTrayMenuPath);
  return nullptr;
}

void itemCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
              GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  // Activate and SecondaryActivate both open the window, without regard to the coordinates.
  // ContextMenu and Scroll are answered and do nothing more, as the host draws the menu from the
  // Menu property.
  auto* item = static_cast<Item*>(data);
  const std::string name = method;
  // Answered before the action, so the host does not wait for the window. No method of the item
  // returns a value, hence the null.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate" || name == "SecondaryActivate") item->menu.actions.showWindow();
}

// ---- Registration with the watcher ----------------------------------------------------------

void emit(Item& item, const char* signal) {
  // Broadcast, as the destination is null, and without arguments; NewStatus carries one, so
  // setPassive emits it itself.
  g_dbus_connection_emit_signal(item.bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", signal,
                                nullptr, nullptr);
}

void hostRegisteredRead(GObject* source, GAsyncResult* result, gpointer data) {
  // Corrects the guess that a host is there. A failed call or a value that is not a boolean leaves
  // hostRegistered as it was.
  auto* item = static_cast<Item*>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply == nullptr) return;  // a watcher that does not say: take the registration
  GVariant* value = nullptr;
  // Unpacking the variant gives a new reference to the value inside, so it is released apart from
  // the reply.
  g_variant_get(reply, "(v)", &value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    item->hostRegistered = g_variant_get_boolean(value);
    item->updatePresence();
  }
  g_variant_unref(value);
  g_variant_unref(reply);
}

void registeredWithWatcher(GObject* source, GAsyncResult* result, gpointer data) {
  // On failure registered stays false, and so does HostPresent(), until the watcher appears anew
  // and watcherAppeared tries again.
  auto* item = static_cast<Item*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    g_printerr("tray: register with the status notifier watcher: %s\n", error->message);
    g_error_free(error);
    return;
  }
  g_variant_unref(reply);
  // Presence is published at once with hostRegistered as it stands, normally true; the read that
  // follows can take it back when the watcher knows no host.
  item->registered = true;
  item->updatePresence();
  g_dbus_connection_call(
      item->bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, hostRegisteredRead, item);
}

void watcherAppeared(GDBusConnection* bus, const char*, const char*, gpointer data) {
  // Called when the watch finds the watcher already running and again whenever it comes back, so
  // the item is registered anew after a desktop shell restarts.
  auto* item = static_cast<Item*>(data);
  // What an earlier watcher said about its hosts does not hold for this one.
  item->hostRegistered = true;
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", item->busName.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, registeredWithWatcher, item);
}

void watcherVanished(GDBusConnection*, const char*, gpointer data) {
  // Also called at the start of the watch when there is no watcher. A registration ends with the
  // watcher that took it.
  auto* item = static_cast<Item*>(data);
  item->registered = false;
  item->updatePresence();
}

void hostRegistered(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                    gpointer data) {
  // A host may start after the watcher answered that it had none. Presence still needs registered,
  // so a signal that comes before the watcher's reply does not set it.
  auto* item = static_cast<Item*>(data);
  item->hostRegistered = true;
  item->updatePresence();
}

// A change of the view, handed to the main context.
struct Change {
  // Not owned; the item outlives the change.
  Item* item;
  TrayView view;
};

gboolean applyChange(gpointer data) {
  // Takes over the Change that Show() allocated, so it is freed on each return path.
  std::unique_ptr<Change> change(static_cast<Change*>(data));
  Item& item = *change->item;
  TrayView& view = item.menu.view;
  // Both comparisons must come before the assignments below, which overwrite the old values.
  const bool iconChanged = view.icon != change->view.icon;
  const bool tooltipChanged = view.tooltip != change->view.tooltip;
  view.icon = change->view.icon;
  view.tooltip = std::move(change->view.tooltip);
  // Called without a bus too: it stores the entries and leaves out the signal by itself.
  ChangeTrayMenu(item.bus, item.menu, std::move(change->view.entries));
  if (item.bus == nullptr) return G_SOURCE_REMOVE;
  if (iconChanged) emit(item, "NewOverlayIcon");
  if (tooltipChanged) emit(item, "NewToolTip");
  return G_SOURCE_REMOVE;
}

void setPassive(Item& item, bool passive) {
  // A repeated SetShown() with the same value sends no signal.
  if (item.passive == passive) return;
  // Set before the signal, so that a host that reads Status in answer gets the new value.
  item.passive = passive;
  if (item.bus == nullptr) return;
  g_dbus_connection_emit_signal(item.bus, nullptr, kItemPath, "org.kde.StatusNotifierItem",
                                "NewStatus", g_variant_new("(s)", passive ? "Passive" : "Active"),
                                nullptr);
}

gboolean showItem(gpointer data) {
  // showItem and hideItem carry the flag in the function itself, as the one data pointer is taken
  // by the item.
  setPassive(*static_cast<Item*>(data), false);
  return G_SOURCE_REMOVE;
}

gboolean hideItem(gpointer data) {
  setPassive(*static_cast<Item*>(data), true);
  return G_SOURCE_REMOVE;
}

// Show() and SetShown() pass their work to the main context, where the item's state is kept, and
// may return before it is done. HostPresent() reads an atomic instead, so it answers without
// waiting for that context.
class StatusNotifierTray final : public Tray {
 public:
  explicit StatusNotifierTray(TrayActions actions) : item(new Item) {
    // Must be set before start() is queued, as the bus may call the handlers once the item is
    // served.
    item->menu.actions = std::move(actions);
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
    // The view is copied into the Change because the call may run after the caller's view is gone;
    // applyChange frees it.
    g_main_context_invoke(nullptr, applyChange, new Change{item, view});
  }

  bool HostPresent() const override { return item->hostPresent; }

  void SetShown(bool shown) override {
    // Changes the status only: the item stays registered and served, so showing it again needs no
    // new registration.
    g_main_context_invoke(nullptr, shown ? showItem : hideItem, item);
  }

  // Notices go through the desktop's notification service instead.
  bool ShowNotice(const std::string&, const std::string&) override { return false; }

 private:
  // The order matters: the item and its menu are served first, then the name is taken, and only
  // then is the watcher looked for, so a host that hears of the item finds its objects in place.
  // Leaving early means no registration, so HostPresent() stays false.
  static void start(Item* item) {
    GError* error = nullptr;
    item->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (item->bus == nullptr) {  // no session: no tray host to reach either
      g_error_free(error);
      return;
    }
    static const GDBusInterfaceVTable itemTable = {itemCall, itemProperty, nullptr, {}};
    if (!ServeDBusObject(item->bus, kItemXml, kItemPath, itemTable, item) ||
        !ServeTrayMenu(item->bus, item->menu)) {
      return;
    }
    // The name the protocol suggests; the watcher takes the item by it.
    item->busName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    // For process 4321 the name is org.kde.StatusNotifierItem-4321-1; the process id keeps two
    // running programs apart.
    g_bus_own_name_on_connection(item->bus, item->busName.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                 nullptr, nullptr, nullptr, nullptr);
    // Subscribed before the watch below leads to a registration, so a host that appears in between
    // is noticed.
    g_dbus_connection_signal_subscribe(item->bus, kWatcherName, kWatcherName,
                                       "StatusNotifierHostRegistered", kWatcherPath, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, hostRegistered, item, nullptr);
    // Reports the present state first, through one callback or the other, so a watcher that is
    // already running needs no separate check. The flags do not ask the bus to start one.
    g_bus_watch_name_on_connection(item->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   watcherAppeared, watcherVanished, item, nullptr);
  }

  // Never freed: the bus's callbacks and queued changes hold it, and the program keeps its tray
  // until it exits.
  Item* item;
};

}  // namespace

// Gives a tray even where no session bus or host is reached; callers learn that from
// HostPresent().
std::unique_ptr<Tray> SystemTray(TrayActions actions) {
  return std::make_unique<StatusNotifierTray>(std::move(actions));
}

}  // namespace dovetun

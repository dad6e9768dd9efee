#pragma once

// The tray's menu on Linux, served as com.canonical.dbusmenu on GDBus; and the helper that serves
// one D-Bus interface, shared with the item (tray_linux.cpp). Linux-only.
#include <gio/gio.h>

#include "desktop/tray/tray.h"

namespace dovetun {

inline constexpr const char* kTrayMenuPath = "/MenuBar";

// What the menu shows and does; on the main context only.
struct TrayMenu {
  TrayActions actions;
  TrayView view;
  guint32 revision = 1;  // raised at each change of the entries
};

// Serves the first interface of xml at path on bus, with vtable's handlers given data. Returns
// false, with the reason on standard error, when it cannot.
bool ServeDBusObject(GDBusConnection* bus, const char* xml, const char* path,
                     const GDBusInterfaceVTable& vtable, gpointer data);

// Serves menu at kTrayMenuPath on bus; false when it cannot. menu must outlive the bus.
bool ServeTrayMenu(GDBusConnection* bus, TrayMenu& menu);

// Shows entries in menu and, when they differ from its own, tells the menu's clients.
void ChangeTrayMenu(GDBusConnection* bus, TrayMenu& menu, std::vector<TrayEntry> entries);

}  // namespace dovetun

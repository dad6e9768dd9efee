#!/usr/bin/python3
"""The program's tray icon, driven as a desktop's tray host drives it.

Runs on a private session bus (dbus-run-session) under Xvfb: a fake StatusNotifierWatcher of the
test's own takes the program's item; the test reads the item and its dbusmenu menu, clicks menu
entries, and checks the runs against the test relay server end to end (bytes sent to the relay's
public port come back from an echo service behind the tunnel). Closing the window goes through
the window manager's close message (WM_DELETE_WINDOW), sent with Xlib.

Environment: DOVETUN_CLIENT (the program), DOVETUN_RELAY (test-relay-server).
"""

import ctypes
import ctypes.util
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from gi.repository import Gio, GLib

CLIENT = os.environ.get("DOVETUN_CLIENT", "dovetun-client")
RELAY = os.environ.get("DOVETUN_RELAY", "test-relay-server")
PATIENCE = 90  # seconds; the machine may be busy building
WATCHER = "org.kde.StatusNotifierWatcher"
TITLE = "Dovetun Client"

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


def wait_until(condition, timeout=PATIENCE, step=0.1):
    """Returns condition()'s first true value, or None after timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return None


class BusLoop:
    """The default main context, run on a thread of its own for the test's bus objects."""

    def __init__(self):
        self.loop = GLib.MainLoop()
        self.thread = threading.Thread(target=self.loop.run, daemon=True)
        self.thread.start()

    def stop(self):
        self.loop.quit()
        self.thread.join(5)


class FakeWatcher:
    """Owns org.kde.StatusNotifierWatcher and records the items that register."""

    def __init__(self, bus):
        self.bus = bus
        self.items = []  # (sender, service) in order
        self.lock = threading.Lock()
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.registration = bus.register_object(
            "/StatusNotifierWatcher", node.interfaces[0], self._call, self._get, None)
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "RequestName",
                              GLib.Variant("(su)", (WATCHER, 4)), None, 0, 5000, None)
        assert reply.unpack()[0] == 1, "the watcher's name is taken"

    def _call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            with self.lock:
                self.items.append((sender, parameters.unpack()[0]))
        invocation.return_value(None)

    def _get(self, connection, sender, path, interface, name):
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        with self.lock:
            return GLib.Variant("as", [service for _, service in self.items])

    def registered(self):
        with self.lock:
            return list(self.items)

    def close(self):
        self.bus.unregister_object(self.registration)
        self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ReleaseName", GLib.Variant("(s)", (WATCHER,)), None, 0, 5000, None)


class TrayItem:
    """The program's item as a tray host sees it."""

    def __init__(self, bus, sender, service):
        self.bus = bus
        # The service is a bus name, or an object path on the sender's connection.
        self.name = sender if service.startswith("/") else service
        self.path = service if service.startswith("/") else "/StatusNotifierItem"

    def _call(self, path, interface, method, arguments, reply_type=None):
        reply = self.bus.call_sync(self.name, path, interface, method, arguments,
                                   GLib.VariantType.new(reply_type) if reply_type else None,
                                   0, 10000, None)
        return reply.unpack() if reply is not None else None

    def prop(self, name):
        return self._call(self.path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)))[0]

    def activate(self):
        self._call(self.path, "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (0, 0)))

    def menu(self):
        """The menu's items under the root, as (id, properties)."""
        _, (root, props, children) = self._call(
            self.prop("Menu"), "com.canonical.dbusmenu", "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])))
        return [(child[0], child[1]) for child in children]

    def labels(self):
        return [props.get("label") for _, props in self.menu() if "label" in props]

    def click(self, label):
        ids = [item for item, props in self.menu() if props.get("label") == label]
        assert ids, f"no menu entry {label!r} in {self.labels()}"
        self._call(self.prop("Menu"), "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("s", ""), 0)))


class EchoService:
    """A TCP echo service on loopback: the tunnel's local service."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(connection,), daemon=True).start()

    @staticmethod
    def _echo(connection):
        with connection:
            while data := connection.recv(4096):
                connection.sendall(data)

    def close(self):
        self.listener.close()


class Relay:
    """The test relay server on loopback, with every port chosen by the system."""

    def __init__(self):
        self.process = subprocess.Popen([RELAY, "--host", "127.0.0.1"], stdout=subprocess.PIPE,
                                        text=True)
        ports = dict(part.split("=") for part in self.process.stdout.readline().split())
        self.control, self.tunnel = int(ports["control"]), int(ports["tunnel"])
        self.public = int(ports["public-tcp"])

    def tunnel_works(self):
        """Whether a visitor of the public port reaches the echo service through a tunnel."""
        try:
            with socket.create_connection(("127.0.0.1", self.public), timeout=3) as visitor:
                visitor.sendall(b"ping")
                visitor.settimeout(3)
                return visitor.recv(4) == b"ping"
        except OSError:
            return False

    def close(self):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()


class X11:
    """Just enough Xlib to find the program's window and ask it to close as a window manager."""

    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                        ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.display = self.lib.XOpenDisplay(None)
        assert self.display, "needs a display: run under xvfb-run"

    def close_window(self, window):
        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = self.lib.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = self.lib.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        self.lib.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        self.lib.XFlush(self.display)


def visible_window(pid):
    """The program's viewable window titled TITLE, or None."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name",
                            f"^{TITLE}$"], capture_output=True, text=True).stdout.split()
    return int(found[0]) if found else None


def web_processes(pid):
    """The pids of pid's descendants that are WebKit web processes (whatever sandbox wraps them)."""
    parents = {}
    names = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as comm:
                names[int(entry)] = comm.read().strip()
            parents[int(entry)] = int(fields[1])
        except OSError:
            continue

    def descends(child):
        while child in parents and child != pid:
            child = parents[child]
        return child == pid

    return {child for child, name in names.items()
            if name.startswith("WebKitWebProces") and child != pid and descends(child)}


class Program:
    """The program with a home folder of its own."""

    def __init__(self, home, extra_environment=None):
        self.home = home
        environment = dict(os.environ, **(extra_environment or {}), HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                           XDG_DATA_HOME=os.path.join(home, "data"),
                           XDG_CACHE_HOME=os.path.join(home, "cache"))
        self.stderr = open(os.path.join(home, f"stderr-{time.monotonic_ns()}.txt"), "w+")
        self.process = subprocess.Popen([CLIENT], env=environment, stderr=self.stderr)

    def exit_status(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.stderr.close()


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        self.loop = BusLoop()
        self.echo = EchoService()
        self.relay = Relay()
        self.home = tempfile.mkdtemp(prefix="dovetun-tray-")
        self.folder = os.path.join(self.home, "config", "dovetun-client")
        os.makedirs(self.folder)
        self.programs = []
        self.watcher = None

    def tearDown(self):
        for program in self.programs:
            program.kill()
        if self.watcher:
            self.watcher.close()
        self.relay.close()
        self.echo.close()
        self.loop.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def write_files(self, auto_start, close_to_tray=None):
        config = [{
            "id": "00112233445566ff", "name": "tray test",
            "server_addr": f"127.0.0.1:{self.relay.control}", "tunnel_addr": str(self.relay.tunnel),
            "local_addr": f"127.0.0.1:{self.echo.port}", "subdomain": "demo", "proto": "tcp",
            "proxy_port": "18080", "auth": "", "auto_start": auto_start, "status": "stopped",
        }]
        with open(os.path.join(self.folder, "config.json"), "w") as file:
            json.dump(config, file)
        if close_to_tray is not None:
            with open(os.path.join(self.folder, "settings.json"), "w") as file:
                json.dump({"close_to_tray": close_to_tray}, file)

    def start(self, extra_environment=None):
        program = Program(self.home, extra_environment)
        self.programs.append(program)
        return program

    def item_of(self, program):
        items = wait_until(self.watcher.registered)
        self.assertTrue(items, "no item registered; " + program.errors())
        return TrayItem(self.bus, *items[0])

    def test_the_item_shows_the_runs_and_its_menu_starts_and_stops_them(self):
        self.watcher = FakeWatcher(self.bus)
        self.write_files(auto_start=False, close_to_tray=True)
        program = self.start()
        item = self.item_of(program)

        self.assertEqual(item.prop("Menu"), "/MenuBar")
        self.assertEqual(item.prop("IconName"), "dovetun-client")
        self.assertEqual(item.prop("Status"), "Active")
        self.assertEqual(item.prop("Id"), "dovetun-client")
        # The icon's pixels too, for hosts that do not find the theme icon: ARGB32, one entry per
        # size.
        pixmaps = {(width, height): len(data) for width, height, data in item.prop("IconPixmap")}
        self.assertIn((32, 32), pixmaps)
        self.assertTrue(all(size == w * h * 4 for (w, h), size in pixmaps.items()), pixmaps)
        self.assertTrue(wait_until(lambda: "tray test — 已停止" in item.labels()), item.labels())
        self.assertEqual(item.labels(), ["显示窗口", "tray test — 已停止", "退出"])
        tooltip = item.prop("ToolTip")
        self.assertEqual(tooltip[2], TITLE)
        self.assertEqual(tooltip[3], "0 个隧道运行中")

        item.click("tray test — 已停止")
        self.assertTrue(wait_until(self.relay.tunnel_works, step=0.5), program.errors())
        self.assertTrue(wait_until(lambda: "tray test — 运行中" in item.labels()), item.labels())
        self.assertTrue(wait_until(lambda: item.prop("ToolTip")[3] == "1 个隧道运行中"))

        item.click("tray test — 运行中")
        self.assertTrue(wait_until(lambda: not self.relay.tunnel_works(), step=0.5))
        self.assertTrue(wait_until(lambda: "tray test — 已停止" in item.labels()), item.labels())

        item.click("退出")
        self.assertEqual(program.exit_status(20), 0, program.errors())

    def test_with_the_setting_off_the_item_is_there_and_closing_ends_the_program(self):
        self.watcher = FakeWatcher(self.bus)
        self.write_files(auto_start=True)
        program = self.start()
        item = self.item_of(program)
        self.assertEqual(item.prop("Menu"), "/MenuBar")
        self.assertEqual(item.prop("Status"), "Active")
        self.assertTrue(wait_until(self.relay.tunnel_works, step=0.5), program.errors())
        self.assertTrue(wait_until(lambda: "tray test — 运行中" in item.labels()), item.labels())
        self.assertEqual(item.labels(), ["显示窗口", "tray test — 运行中", "退出"])
        self.assertTrue(wait_until(lambda: item.prop("ToolTip")[3] == "1 个隧道运行中"))
        window = wait_until(lambda: visible_window(program.process.pid))
        self.assertTrue(window, "no window; " + program.errors())
        item.activate()
        self.assertTrue(visible_window(program.process.pid))
        X11().close_window(window)
        self.assertEqual(program.exit_status(20), 0, program.errors())

    def test_with_the_setting_off_the_menus_quit_ends_the_program(self):
        self.watcher = FakeWatcher(self.bus)
        self.write_files(auto_start=False, close_to_tray=False)
        program = self.start()
        item = self.item_of(program)
        self.assertTrue(wait_until(lambda: "tray test — 已停止" in item.labels()), item.labels())
        item.click("退出")
        self.assertEqual(program.exit_status(20), 0, program.errors())

    def test_with_the_setting_on_the_program_outlives_its_window(self):
        self.watcher = FakeWatcher(self.bus)
        self.write_files(auto_start=True, close_to_tray=True)
        program = self.start()
        item = self.item_of(program)
        self.assertTrue(wait_until(self.relay.tunnel_works, step=0.5), program.errors())
        window = wait_until(lambda: visible_window(program.process.pid))
        self.assertTrue(window, "no window; " + program.errors())

        X11().close_window(window)
        self.assertTrue(wait_until(lambda: visible_window(program.process.pid) is None, 20))
        self.assertIsNone(program.exit_status(3), "ended with its window; " + program.errors())
        self.assertTrue(self.relay.tunnel_works(), "the run ended with the window")

        # A click on the icon brings the window back.
        item.activate()
        self.assertTrue(wait_until(lambda: visible_window(program.process.pid), 20))

        # A second start hands over to this copy: no second process, no second item.
        second = self.start()
        self.assertEqual(second.exit_status(PATIENCE), 0, second.errors())
        self.assertEqual(len(self.watcher.registered()), 1)
        self.assertIsNone(program.exit_status(0))

        # The menu's Quit ends it.
        item.click("退出")
        self.assertEqual(program.exit_status(20), 0, program.errors())

    def test_started_at_login_with_the_setting_on_it_shows_no_window_until_clicked(self):
        # The session manager's autostart marks the programs it starts so.
        login = {"DESKTOP_AUTOSTART_ID": "test-login"}
        self.watcher = FakeWatcher(self.bus)
        self.write_files(auto_start=True, close_to_tray=True)
        program = self.start(login)
        item = self.item_of(program)
        self.assertTrue(wait_until(self.relay.tunnel_works, step=0.5), program.errors())
        # The page has loaded once the menu lists the configuration; the window stays hidden.
        self.assertTrue(wait_until(lambda: "tray test — 运行中" in item.labels()))
        self.assertIsNone(wait_until(lambda: visible_window(program.process.pid), 5))
        item.activate()
        self.assertTrue(wait_until(lambda: visible_window(program.process.pid), 20))
        item.click("退出")
        self.assertEqual(program.exit_status(20), 0, program.errors())

    def test_started_at_login_with_the_setting_off_it_shows_its_window(self):
        self.watcher = FakeWatcher(self.bus)
        self.write_files(auto_start=False)
        program = self.start({"DESKTOP_AUTOSTART_ID": "test-login"})
        self.assertTrue(wait_until(lambda: visible_window(program.process.pid)), program.errors())

    def test_with_the_setting_on_a_crashed_web_view_is_made_again_and_the_runs_go_on(self):
        self.watcher = FakeWatcher(self.bus)
        self.write_files(auto_start=True, close_to_tray=True)
        program = self.start()
        item = self.item_of(program)
        self.assertTrue(wait_until(self.relay.tunnel_works, step=0.5), program.errors())
        self.assertTrue(wait_until(lambda: visible_window(program.process.pid)), program.errors())
        crashed = wait_until(lambda: web_processes(program.process.pid))
        self.assertTrue(crashed, "no web process found")
        for web in crashed:
            os.kill(web, 9)
        # A new web process takes the page; the program, its window and its run stay.
        self.assertTrue(wait_until(lambda: web_processes(program.process.pid) - crashed, 30),
                        program.errors())
        self.assertIsNone(program.exit_status(2), program.errors())
        self.assertTrue(self.relay.tunnel_works())
        self.assertTrue(visible_window(program.process.pid))
        item.click("退出")
        self.assertEqual(program.exit_status(20), 0, program.errors())

    def test_without_a_tray_host_closing_ends_the_program(self):
        self.write_files(auto_start=True, close_to_tray=True)
        program = self.start()
        self.assertTrue(wait_until(self.relay.tunnel_works, step=0.5), program.errors())
        window = wait_until(lambda: visible_window(program.process.pid))
        self.assertTrue(window, "no window; " + program.errors())
        X11().close_window(window)
        self.assertEqual(program.exit_status(20), 0, program.errors())


if __name__ == "__main__":
    unittest.main()

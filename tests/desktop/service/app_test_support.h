#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/log.h"
#include "desktop/service/app.h"

namespace dovetun {

// Polls condition every 10 ms for up to 5 s; returns whether it became true.
inline bool WaitUntil(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Returns a loopback address on which nothing listens: a port the system handed out and freed.
inline std::string ClosedPortAddress() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

// An App on a configuration folder of its own: XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_STATE_HOME
// point into a fresh temporary folder, and no keyring is reachable, so keys are sealed with a key
// file there.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "app-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    configPath = root / "config" / "dovetun-client" / "config.json";
  }

  void TearDown() override {
    app.reset();  // cancels the runs and joins every task of the App
    // The runs' last lines may still be on their way to the log files under root.
    FlushLog(std::chrono::seconds(2));
    std::filesystem::remove_all(root);
  }

  void startApp(AppEnvironment environment = {}) {
    app = std::make_unique<App>(std::move(environment));
    app->startup(Context::Background());
  }

  void writeConfigFile(const std::string& text) {
    std::filesystem::create_directories(configPath.parent_path());
    std::ofstream(configPath, std::ios::binary) << text;
  }

  std::string readConfigFile() {
    std::ifstream file(configPath, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // The listed record with this id (the first one), or a record with an empty id.
  ProxyConfig listed(const std::string& id) {
    for (ProxyConfig& config : app->ListConfigs()) {
      if (config.ID == id) return config;
    }
    return {};
  }

  bool listedStatusBecomes(const std::string& id, const std::string& status) {
    return WaitUntil([&] { return listed(id).Status == status; });
  }

  std::filesystem::path root;
  std::filesystem::path configPath;
  std::unique_ptr<App> app;
};

}  // namespace dovetun

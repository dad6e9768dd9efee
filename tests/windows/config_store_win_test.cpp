#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/os_error.h"
#include "desktop/store/config_manager.h"
#include "tests/windows/test_folder.h"

namespace dovetun {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

ProxyConfig sample(std::string id, std::string auth) {
  return ProxyConfig{.ID = std::move(id),
                     .Name = "开发服务器 <&>",
                     .ServerAddr = "1.2.3.4:7000",
                     .TunnelAddr = "7001",
                     .LocalAddr = "127.0.0.1:8080",
                     .Subdomain = "myapp",
                     .Proto = "tcp",
                     .ProxyPort = "18080",
                     .Auth = std::move(auth),
                     .AutoStart = true,
                     .Status = "stopped",
                     .ErrorMsg = "server rejected registration"};
}

TEST(ConfigStoreWindowsTest, SavesProtectedKeysAndLoadsThemBack) {
  // A user folder whose name is not ASCII, as on many systems.
  TestFolder test;
  std::filesystem::path folder = test.Path() / L"用户";
  ScopedEnvironment appData(L"AppData", folder.c_str());
  std::string path = getConfigPath();

  ConfigManager empty(path);
  ASSERT_TRUE(empty.Load());  // no file yet
  ASSERT_TRUE(empty.Save());
  EXPECT_EQ(readFile(folder / "dovetun-client" / "config.json"), "[]");

  ConfigManager store(path);
  store.AddConfig(sample("0123456789abcdef", "s3cret-key"));
  store.AddConfig(sample("fedcba9876543210", ""));
  ASSERT_TRUE(store.Save());
  std::string text = readFile(folder / "dovetun-client" / "config.json");
  EXPECT_EQ(text.find("s3cret-key"), std::string::npos);
  EXPECT_NE(text.find("\"auth\": \"dovetun-dpapi:v1:"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);  // line feeds only, as on every platform

  ConfigManager loaded(path);
  auto result = loaded.Load();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(loaded.Configs, store.Configs);
}

TEST(ConfigStoreWindowsTest, MissingFolderIsNoErrorButAFolderInPlaceOfTheFileIs) {
  TestFolder folder;
  ConfigManager missing((folder.Path() / "absent" / "config.json").string());
  EXPECT_TRUE(missing.Load());
  EXPECT_TRUE(missing.Configs.empty());

  std::filesystem::create_directory(folder.Path() / "config.json");
  ConfigManager folderInTheWay((folder.Path() / "config.json").string());
  auto result = folderInTheWay.Load();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Text().find(OsError(ERROR_ACCESS_DENIED).Text()), std::string::npos)
      << result.error().Text();
}

}  // namespace
}  // namespace dovetun

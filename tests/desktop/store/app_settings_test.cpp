/*
 * Checks reading and writing of the settings file against real files, with a fresh temporary
 * folder for each case. The read cases run from a table of file contents, and content that does
 * not hold a true flag comes out as off, with no error for the caller to handle. The writes are
 * compared with the exact text of the file, so the layout and the order of members are fixed here
 * too.
 */
#include "desktop/store/app_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/desktop/store/store_test_support.h"

namespace dovetun {
namespace {

using testing::TempFolder;

// A file that cannot be opened gives an empty string, so a comparison with expected text fails
// instead of the helper throwing.
std::string contentOf(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(AppSettingsTest, ReadsOnlyATrueMemberAsOn) {
  struct Row {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool closeToTray;
  };
  const Row rows[] = {
      {"no file", std::nullopt, false},
      {"on", R"({"close_to_tray": true})", true},
      {"off", R"({"close_to_tray": false})", false},
      {"empty object", "{}", false},
      {"empty file", "", false},
      {"not JSON", "{close_to_tray: true", false},
      {"an array", R"([{"close_to_tray": true}])", false},
      {"a text for the flag", R"({"close_to_tray": "true"})", false},
      {"a number for the flag", R"({"close_to_tray": 1})", false},
      {"other members beside", R"({"later": [1, 2], "close_to_tray": true})", true},
  };
  for (const Row& row : rows) {
    TempFolder folder;
    auto path = folder.Path() / "settings.json";
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // read. An empty string still creates a file, which keeps "empty file" apart from "no file".
    if (row.content) std::ofstream(path) << *row.content;
    EXPECT_EQ(ReadAppSettings(path).closeToTray, row.closeToTray) << row.name;
  }
}

TEST(AppSettingsTest, AFolderInPlaceOfTheFileReadsAsOff) {
  TempFolder folder;
  std::filesystem::create_directory(folder.Path() / "settings.json");
  EXPECT_FALSE(ReadAppSettings(folder.Path() / "settings.json").closeToTray);
}

TEST(AppSettingsTest, WritesTheFlagAndKeepsMembersItDoesNotKnow) {
  TempFolder folder;
  auto path = folder.Path() / "settings.json";
  ASSERT_TRUE(WriteAppSettings(path, {.closeToTray = true}));
  EXPECT_EQ(contentOf(path), "{\n  \"close_to_tray\": true\n}\n");
  EXPECT_TRUE(ReadAppSettings(path).closeToTray);

  // The unknown member stands before the flag, so the exact text below also shows that a rewrite
  // keeps the order.
  std::ofstream(path) << R"({"later": "kept", "close_to_tray": true})";
  ASSERT_TRUE(WriteAppSettings(path, {.closeToTray = false}));
  EXPECT_EQ(contentOf(path), "{\n  \"later\": \"kept\",\n  \"close_to_tray\": false\n}\n");
}

TEST(AppSettingsTest, AFailedWriteSaysSoAndLeavesNoFile) {
  TempFolder folder;
  // The parent folder is never created, and the write is expected to fail rather than make it.
  auto path = folder.Path() / "missing folder" / "settings.json";
  auto written = WriteAppSettings(path, {.closeToTray = true});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Text().starts_with("save settings: ")) << written.error().Text();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace dovetun

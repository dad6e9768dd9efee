/*
 * Checks the page's SaveTextFile and OpenTextFile operations through a real PageBridge, with a
 * fake chooser in place of the dialogs. A test sets the chooser's answer, calls an operation with
 * its arguments as JSON text, then checks the reply and, for a save, the file on disk. An empty
 * answer stands for a cancelled dialog, which must reach the page as null and not as an error.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/window/file_chooser.h"

namespace dovetun {
namespace {

namespace fs = std::filesystem;
using json = PageBridge::Json;

// Answers every question with the path it was given; none for a cancel.
class FakeChooser final : public FileChooser {
 public:
  std::optional<fs::path> answer;
  std::string suggested;
  Result<std::optional<fs::path>> ChooseToSave(std::string_view suggestedName) override {
    suggested = suggestedName;
    return answer;
  }
  Result<std::optional<fs::path>> ChooseToOpen() override { return answer; }
};

class FilePageApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real folder name only after the
    // call.
    std::string pattern = (fs::temp_directory_path() / "file-api-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    RegisterFileOperations(bridge, chooser);
  }
  void TearDown() override { fs::remove_all(folder); }

  fs::path folder;
  std::shared_ptr<FakeChooser> chooser = std::make_shared<FakeChooser>();
  PageBridge bridge;
};

TEST_F(FilePageApiTest, SavesAndOpensTheChosenFileAndACancelAnswersNull) {
  chooser->answer = folder / "export.json";
  // In the raw string \n is a JSON escape, so the text that reaches the file is three characters:
  // bracket, line feed, bracket.
  Result<json> saved = bridge.Call("SaveTextFile", R"(["configs.json", "[\n]"])");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, (folder / "export.json").string());
  EXPECT_EQ(chooser->suggested, "configs.json");
  std::ifstream file(folder / "export.json", std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), "[\n]");

  Result<json> opened = bridge.Call("OpenTextFile", "[]");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "[\n]");

  chooser->answer.reset();
  // The fallback text keeps an error from passing for a cancel: only a successful null compares
  // equal to nullptr.
  EXPECT_EQ(bridge.Call("SaveTextFile", R"(["a", "b"])").value_or(json("failed")), nullptr);
  EXPECT_EQ(bridge.Call("OpenTextFile", "[]").value_or(json("failed")), nullptr);
}

TEST_F(FilePageApiTest, AFileTooLargeOrMissingIsRefused) {
  chooser->answer = folder / "huge.json";
  std::ofstream(folder / "huge.json").close();
  // One byte over the limit, made by resizing, so the test need not write 64 MiB itself.
  fs::resize_file(folder / "huge.json", kMaxOpenedTextBytes + 1);
  Result<json> huge = bridge.Call("OpenTextFile", "[]");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().Text().find("larger than 64 MiB"), std::string::npos);
  chooser->answer = folder / "missing.json";
  EXPECT_FALSE(bridge.Call("OpenTextFile", "[]"));
}

}  // namespace
}  // namespace dovetun

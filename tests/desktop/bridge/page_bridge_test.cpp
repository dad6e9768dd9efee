#include "desktop/bridge/page_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace dovetun {
namespace {

// A bridge with one operation of each shape the service uses; counts entries into them.
class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge.Register("StartProxy", {ArgType::kString}, [this](const PageBridge::Json& args) {
      ++entered;
      if (args[0] == "running") {
        return Result<PageBridge::Json>(Fail("proxy already running"));
      }
      return Result<PageBridge::Json>(nullptr);
    });
    bridge.Register("SetAutoStart", {ArgType::kString, ArgType::kBool},
                    [this](const PageBridge::Json& args) {
                      ++entered;
                      return Result<PageBridge::Json>(PageBridge::Json{args[0], args[1]});
                    });
    bridge.Register("ListConfigs", {}, [this](const PageBridge::Json&) {
      ++entered;
      return Result<PageBridge::Json>(PageBridge::Json::array());
    });
  }

  PageBridge bridge;
  std::atomic<int> entered = 0;
};

TEST_F(PageBridgeTest, PassesArgumentsAndResults) {
  auto pair = bridge.Call("SetAutoStart", R"(["a1b2", true])");
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  EXPECT_EQ(*pair, PageBridge::Json::parse(R"(["a1b2", true])"));

  // An empty list stays an array, never null.
  auto list = bridge.Call("ListConfigs", "[]");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->dump(), "[]");

  auto started = bridge.Call("StartProxy", R"(["idle"])");
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(started->is_null());
  EXPECT_EQ(entered, 3);
}

TEST_F(PageBridgeTest, PassesTheOperationsErrorTextUnchanged) {
  auto result = bridge.Call("StartProxy", R"(["running"])");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "proxy already running");
}

TEST_F(PageBridgeTest, RejectsMalformedCallsWithoutEnteringTheOperation) {
  struct Case {
    const char* operation;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"Nope", "[]", "unknown operation: Nope"},
      {"startproxy", R"(["x"])", "unknown operation: startproxy"},
      {"StartProxy", "[]", "StartProxy: expected 1 arguments, got 0"},
      {"StartProxy", R"(["x","y"])", "StartProxy: expected 1 arguments, got 2"},
      {"ListConfigs", "[null]", "ListConfigs: expected 0 arguments, got 1"},
      {"StartProxy", "[7]", "StartProxy: argument 1 must be a string"},
      {"StartProxy", "[null]", "StartProxy: argument 1 must be a string"},
      {"StartProxy", R"([["x"]])", "StartProxy: argument 1 must be a string"},
      {"SetAutoStart", R"(["x","true"])", "SetAutoStart: argument 2 must be a boolean"},
      {"SetAutoStart", R"(["x",1])", "SetAutoStart: argument 2 must be a boolean"},
      {"SetAutoStart", R"([false,true])", "SetAutoStart: argument 1 must be a string"},
      {"StartProxy", R"({"0":"x"})", "StartProxy: arguments are not a JSON array"},
      {"StartProxy", R"("x")", "StartProxy: arguments are not a JSON array"},
      {"StartProxy", R"(["x")", "StartProxy: arguments are not a JSON array"},
      {"StartProxy", "", "StartProxy: arguments are not a JSON array"},
  };
  for (const Case& c : cases) {
    auto result = bridge.Call(c.operation, c.args);
    ASSERT_FALSE(result.has_value()) << c.operation << " " << c.args;
    EXPECT_EQ(result.error().Text(), c.error) << c.operation << " " << c.args;
  }
  EXPECT_EQ(entered, 0);
}

// Trailing arguments declared optional come all or none.
TEST(PageBridgeOptionalTest, TakesTheOptionalArgumentsAllOrNone) {
  PageBridge bridge;
  bridge.Register(
      "UpdateConfig", {ArgType::kString, ArgType::kString, ArgType::kString},
      [](const PageBridge::Json& args) { return Result<PageBridge::Json>(args.size()); }, 2);
  EXPECT_EQ(bridge.Call("UpdateConfig", R"(["id"])").value_or(0), 1);
  EXPECT_EQ(bridge.Call("UpdateConfig", R"(["id","a","b"])").value_or(0), 3);
  auto partial = bridge.Call("UpdateConfig", R"(["id","a"])");
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error().Text(), "UpdateConfig: expected 3 arguments, got 2");
  auto mistyped = bridge.Call("UpdateConfig", R"(["id","a",true])");
  ASSERT_FALSE(mistyped.has_value());
  EXPECT_EQ(mistyped.error().Text(), "UpdateConfig: argument 3 must be a string");
}

TEST_F(PageBridgeTest, ListsOperationNamesInNameOrder) {
  EXPECT_EQ(bridge.OperationNames(),
            (std::vector<std::string>{"ListConfigs", "SetAutoStart", "StartProxy"}));
}

TEST_F(PageBridgeTest, CallsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!bridge.Call("SetAutoStart", R"(["id", false])") || bridge.Call("Nope", "[]")) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(entered, 8 * 200);
}

}  // namespace
}  // namespace dovetun

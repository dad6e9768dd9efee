/*
 * Checks how the configuration list turns into JSON text with FormatConfigs and back with
 * ParseConfigs, which returns the records together with the first type mismatch it met. One sample
 * text and one sample record describe the same configuration, and the exact checks of layout,
 * member order and left-out members rest on that pair. Broken syntax has to fail the whole parse,
 * while a member of the wrong type only keeps its default and is reported beside the records.
 */
#include "desktop/store/config_json.h"

#include <gtest/gtest.h>

#include <functional>

#include "desktop/store/utf8.h"

namespace dovetun {
namespace {

// The example file of a configuration whose last run failed.
constexpr std::string_view kExampleFile = R"([
  {
    "id": "0123456789abcdef",
    "name": "开发服务器",
    "server_addr": "1.2.3.4:7000",
    "tunnel_addr": "7001",
    "local_addr": "127.0.0.1:8080",
    "subdomain": "myapp",
    "proto": "tcp",
    "proxy_port": "18080",
    "auth": "",
    "auto_start": true,
    "status": "stopped",
    "error_msg": "server rejected registration"
  }
])";

// Has to match kExampleFile member for member, since tests compare the two in both directions; a
// change to one needs the same change in the other. Reconnect stays unset because the text has no
// such member.
ProxyConfig exampleConfig() {
  return {.ID = "0123456789abcdef",
          .Name = "开发服务器",
          .ServerAddr = "1.2.3.4:7000",
          .TunnelAddr = "7001",
          .LocalAddr = "127.0.0.1:8080",
          .Subdomain = "myapp",
          .Proto = "tcp",
          .ProxyPort = "18080",
          .Auth = "",
          .AutoStart = true,
          .Status = "stopped",
          .ErrorMsg = "server rejected registration"};
}

// Writes with the plain key form, so Auth appears as it stands. A failure is recorded but yields
// an empty string, and the caller's own checks then run on that.
std::string formatted(const std::vector<ProxyConfig>& configs) {
  auto text = FormatConfigs(configs, KeyForm::kPlain);
  EXPECT_TRUE(text) << text.error().Text();
  return text.value_or("");
}

TEST(ConfigJsonTest, WritesTheFileFormExactly) {
  EXPECT_EQ(formatted({exampleConfig()}), kExampleFile);
  EXPECT_EQ(formatted({}), "[]");

  // Without an error message, status becomes the last member and must lose its trailing comma. Two
  // records are written so that the seam between objects shows as well.
  ProxyConfig noError = exampleConfig();
  noError.ErrorMsg.clear();
  noError.AutoStart = false;
  std::string two = formatted({noError, noError});
  EXPECT_NE(two.find("    \"auto_start\": false,\n    \"status\": \"stopped\"\n  },\n  {\n"),
            std::string::npos)
      << two;
  EXPECT_EQ(two.find("error_msg"), std::string::npos);
  // The text ends at the bracket, with no line break after it.
  EXPECT_TRUE(two.ends_with("  }\n]"));
}

// The reconnect flag is written after auto_start, and only while it is on.
TEST(ConfigJsonTest, WritesReconnectOnlyWhenOn) {
  ProxyConfig flagged = exampleConfig();
  flagged.Reconnect = true;
  std::string written = formatted({flagged});
  EXPECT_NE(written.find("    \"auto_start\": true,\n    \"reconnect\": true,\n    \"status\""),
            std::string::npos)
      << written;
  auto parsed = ParseConfigs(written);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  ASSERT_EQ(parsed->configs.size(), 1u);
  EXPECT_TRUE(parsed->configs[0].Reconnect);

  // Switched off, the flag leaves no trace: the text equals the sample byte for byte, and reading
  // that text gives false.
  flagged.Reconnect = false;
  EXPECT_EQ(formatted({flagged}), kExampleFile);
  parsed = ParseConfigs(kExampleFile);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_FALSE(parsed->configs.at(0).Reconnect);
}

// Goes both ways for each name: the written form is looked up in the text, then the parsed name is
// compared with the original.
TEST(ConfigJsonTest, EscapesStrings) {
  struct Case {
    std::string name;
    std::string written;  // the JSON string, quotes included
  };
  // The name that begins with a zero byte needs its explicit length 4, or the string would end
  // before its first character. Of its bytes, 00, 01 and 1f are written as escapes, while 7f
  // stands as it is.
  const Case cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"开发 é 😀", "\"开发 é 😀\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      // Ill-formed bytes: each becomes U+FFFD (a lone byte, a cut-off sequence, a surrogate).
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE4\xB8", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& testCase : cases) {
    ProxyConfig config;
    config.Name = testCase.name;
    std::string text = formatted({config});
    EXPECT_NE(text.find("\"name\": " + testCase.written + ",\n"), std::string::npos) << text;
    auto parsed = ParseConfigs(text);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    // Writing has already replaced ill-formed bytes, so the original cannot come back: the two
    // bytes E4 B8 return as two U+FFFD.
    EXPECT_EQ(parsed->configs.at(0).Name, ReplaceInvalidUtf8(testCase.name));
  }
}

// The protected form writes ProtectedAuth unchanged. The plain form writes Auth, so a key that
// could not be opened shows as empty and its sealed text does not appear.
TEST(ConfigJsonTest, KeyFormChoosesWhatAuthHolds) {
  ProxyConfig unreadable = exampleConfig();
  unreadable.ProtectedAuth = "kept-as-it-was";
  auto file = FormatConfigs({unreadable}, KeyForm::kProtected);
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"auth\": \"kept-as-it-was\""), std::string::npos);
  EXPECT_NE(formatted({unreadable}).find("\"auth\": \"\","), std::string::npos);

  ProxyConfig plain = exampleConfig();
  plain.Auth = "secret";
  EXPECT_NE(formatted({plain}).find("\"auth\": \"secret\","), std::string::npos);
}

// In the case with two FF bytes, it is the one outside the string that must fail, as an ill-formed
// byte inside a string is accepted and replaced. The other cases cover cut-off text, trailing
// commas, a raw control character and anything after the first value.
TEST(ConfigJsonTest, RejectsAnythingButOneValue) {
  const std::string_view cases[] = {
      "",    "   ",  "[",          "[{\"id\":\"a\"}",  "[] x",       "[][]",       "\xEF\xBB\xBF[]",
      "nul", "[1,]", "{\"a\":1,}", "[\"a\xFF\" \xFF]", "[\"\x01\"]", "[] // note",
  };
  for (std::string_view text : cases) {
    auto parsed = ParseConfigs(text);
    EXPECT_FALSE(parsed) << "accepted: " << text;
  }
}

// A syntax failure says where, never what the parser last read: in a file edited by hand that
// may be part of a key.
TEST(ConfigJsonTest, ASyntaxFailureGivesOnlyItsPlace) {
  struct Case {
    std::string_view text;
    std::string_view failure;
  };
  const Case cases[] = {
      {"[\n  {\"auth\": \"hand-typed-k3y", "syntax error at line 2, column 27"},
      {"[\n  {\"auth\": hand-typed-k3y}]", "syntax error at line 2, column 12"},
      {"[{\"auth\": \"hand-typed-k3y\n\"}]", "syntax error at line 2, column 0"},
  };
  for (const Case& testCase : cases) {
    auto parsed = ParseConfigs(testCase.text);
    ASSERT_FALSE(parsed) << testCase.text;
    EXPECT_EQ(parsed.error().Text(), testCase.failure) << testCase.text;
  }
}

TEST(ConfigJsonTest, ReadsByTheLenientRules) {
  using Check = std::function<void(const std::vector<ProxyConfig>&)>;
  struct Case {
    std::string text;
    std::size_t records;
    // Whether a mismatch is reported; the parse itself succeeds in each case here.
    bool mismatch;
    Check check;
  };
  const Case cases[] = {
      {"[]", 0, false, nullptr},
      {" \r\n\t[ ]\n", 0, false, nullptr},
      {"null", 0, false, nullptr},
      {"\n null \n", 0, false, nullptr},
      {std::string(kExampleFile), 1, false,
       [](const auto& configs) { EXPECT_EQ(configs[0], exampleConfig()); }},
      {R"([{"ID":"A","Server_Addr":"s","serveraddr":"x","AUTO_START":true,"other":[1,{"a":2}]}])",
       1, false,
       [](const auto& configs) {
         EXPECT_EQ(configs[0].ID, "A");
         // "serveraddr" lacks the underscore, so it is an unknown member and its "x" is skipped.
         // Only letter case is ignored in names.
         EXPECT_EQ(configs[0].ServerAddr, "s");
         EXPECT_TRUE(configs[0].AutoStart);
       }},
      // Long s (U+017F) and Kelvin sign (U+212A) fold to s and k.
      {"[{\"\xC5\xBFubdomain\":\"d\",\"auto_\xC5\xBFtart\":true}]", 1, false,
       [](const auto& configs) {
         EXPECT_EQ(configs[0].Subdomain, "d");
         EXPECT_TRUE(configs[0].AutoStart);
       }},
      {R"([{"name":"a","name":"b","proto":"tcp","proto":null,"error_msg":""}])", 1, false,
       [](const auto& configs) {
         // Of two members with the same name the later wins, but a later null leaves the earlier
         // value alone.
         EXPECT_EQ(configs[0].Name, "b");
         EXPECT_EQ(configs[0].Proto, "tcp");
         EXPECT_EQ(configs[0].ErrorMsg, "");
       }},
      {R"([null,{"id":"b","name":null,"auto_start":null}])", 2, false,
       [](const auto& configs) {
         // A null element still takes its place in the list, as a default record.
         EXPECT_EQ(configs[0], ProxyConfig{});
         EXPECT_EQ(configs[1].ID, "b");
       }},
      {R"([{"auto_start":"true","id":"x"},{"id":"y","auto_start":true}])", 2, true,
       [](const auto& configs) {
         // The string "true" is no boolean, so the member stays false; the rest of the record and
         // the next record are still read.
         EXPECT_FALSE(configs[0].AutoStart);
         EXPECT_EQ(configs[0].ID, "x");
         EXPECT_TRUE(configs[1].AutoStart);
       }},
      {R"([{"name":5,"id":{"a":[1]},"local_addr":[],"auto_start":1,"proto":"udp"}])", 1, true,
       [](const auto& configs) {
         EXPECT_EQ(configs[0].Name, "");
         EXPECT_EQ(configs[0].ID, "");
         EXPECT_EQ(configs[0].Proto, "udp");
       }},
      {R"([1,"x",[{"id":"inner"}],true,{"id":"z"}])", 5, true,
       [](const auto& configs) {
         // Elements that are not objects become default records, which keeps "z" at index 4. The
         // object inside the nested array is not taken for a record.
         EXPECT_EQ(configs[2], ProxyConfig{});
         EXPECT_EQ(configs[4].ID, "z");
       }},
      {R"({"id":"a"})", 0, true, nullptr},
      {R"("text")", 0, true, nullptr},
      {R"([{"name":"\u003c\u0026\ud83d\ude00\u00e9"}])", 1, false,
       [](const auto& configs) { EXPECT_EQ(configs[0].Name, "<&😀é"); }},
      {R"([{"name":"\ud800x\udc00\ud83d\ude00\ud83d\u0041\"\\ud800"}])", 1, false,
       [](const auto& configs) {
         EXPECT_EQ(configs[0].Name,
                   "\xEF\xBF\xBDx\xEF\xBF\xBD😀\xEF\xBF\xBD"
                   "A\"\\ud800");
       }},
      {"[{\"name\":\"a\xE4\xB8z\xC0\"}]", 1, false,
       [](const auto& configs) {
         EXPECT_EQ(configs[0].Name, "a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD");
       }},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.text);
    auto parsed = ParseConfigs(testCase.text);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    // Must stop here on a wrong count, because the checks below index into the list.
    ASSERT_EQ(parsed->configs.size(), testCase.records);
    EXPECT_EQ(parsed->firstMismatch.has_value(), testCase.mismatch);
    if (testCase.check) testCase.check(parsed->configs);
  }
}

// Records are counted from 1, so the element at index 1 is named record 2. Its auto_start is wrong
// too, but only the earlier name is reported.
TEST(ConfigJsonTest, ReportsTheFirstMismatch) {
  auto parsed = ParseConfigs(R"([{"id":"a"},{"name":5,"auto_start":"yes"}])");
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->firstMismatch);
  EXPECT_EQ(parsed->firstMismatch->Text(),
            "record 2, member \"name\": expected a string, found a number");
}

}  // namespace
}  // namespace dovetun

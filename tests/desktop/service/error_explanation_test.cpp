/*
 * Feeds sample error texts to ExplainError and compares each answer with the Chinese explanation
 * expected for its cause. Linux and Windows word the same cause differently, and since only text
 * goes in, the rows for both run on whichever system builds the test. A text of no known cause
 * must give nullopt, and so must an empty one.
 */
#include "desktop/service/error_explanation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dovetun {
namespace {

TEST(ErrorExplanationTest, KnownCausesAreExplainedOnLinuxAndWindows) {
  // These five are named because several rows expect each of them: "Connection refused" and the
  // longer Windows sentence must both give exactly this string.
  const std::string refused = "服务器拒绝了连接：请检查地址和端口，并确认服务端正在运行。";
  const std::string closed = "连接被服务器关闭。";
  const std::string timedOut = "连接超时：服务器没有回应，请检查地址和网络。";
  const std::string notFound = "找不到服务器：请检查服务器名称是否拼写正确。";
  const std::string noRoute = "没有通往服务器的网络：请检查网络连接。";
  const struct {
    std::string error;
    // nullopt stands for no explanation, and an empty string would not compare equal to it.
    std::optional<std::string> explanation;
  } cases[] = {
      {"dial tcp 1.2.3.4:7000: Connection refused", refused},
      {"dial tcp 1.2.3.4:7000: No connection could be made because the target machine actively "
       "refused it.",
       refused},
      {"read message: EOF", closed},
      {"read message: unexpected EOF", closed},
      {"read message: Connection reset by peer", closed},
      {"dial tcp 1.2.3.4:7000: i/o timeout", timedOut},
      {"dial tcp 1.2.3.4:7000: Connection timed out", timedOut},
      {"dial tcp relay.invalid:7000: Host not found (authoritative)", notFound},
      {"dial tcp relay.invalid:7000: No such host is known.", notFound},
      {"dial tcp 10.0.0.1:7000: No route to host", noRoute},
      {"dial tcp 10.0.0.1:7000: Network is unreachable", noRoute},
      {"server rejected registration", "服务器拒绝了注册：请检查认证密钥和子域名。"},
      {"auth key cannot be decrypted: keyring: default collection is locked",
       "认证密钥无法解密：请重新输入认证密钥并保存。"},
      {"lock /home/u/.config/dovetun-client/config.json.lock: held by another copy of the program",
       "配置文件正被另一个程序使用：请关闭它后重试。"},
      {"something nobody foresaw", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // A mismatch does not end the loop, so one run reports every failing row by its error text.
    EXPECT_EQ(ExplainError(c.error), c.explanation) << c.error;
  }
}

}  // namespace
}  // namespace dovetun

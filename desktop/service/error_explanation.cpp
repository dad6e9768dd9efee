#include "desktop/service/error_explanation.h"

#include <algorithm>
#include <cctype>

namespace dovetun {

namespace {

struct Explanation {
  std::string_view needles[4];  // lower case; any one of them matches (empty ones never do)
  std::string_view text;
};

// In order: the first explanation one of whose needles the error holds is given.
constexpr Explanation kExplanations[] = {
    {{"connection refused", "actively refused"},
     "服务器拒绝了连接：请检查地址和端口，并确认服务端正在运行。"},
    {{"eof", "connection reset", "forcibly closed"}, "连接被服务器关闭。"},
    {{"timed out", "timeout", "did not properly respond"},
     "连接超时：服务器没有回应，请检查地址和网络。"},
    {{"host not found", "no such host", "name or service not known", "name resolution"},
     "找不到服务器：请检查服务器名称是否拼写正确。"},
    {{"no route to host", "network is unreachable", "unreachable host", "unreachable network"},
     "没有通往服务器的网络：请检查网络连接。"},
    {{"server rejected registration"}, "服务器拒绝了注册：请检查认证密钥和子域名。"},
    {{"auth key cannot be decrypted"}, "认证密钥无法解密：请重新输入认证密钥并保存。"},
    {{"held by another copy of the program"}, "配置文件正被另一个程序使用：请关闭它后重试。"},
};

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

std::optional<std::string> ExplainError(std::string_view text) {
  const std::string lower = lowerCase(text);
  for (const Explanation& explanation : kExplanations) {
    for (std::string_view needle : explanation.needles) {
      if (!needle.empty() && lower.find(needle) != std::string::npos) {
        return std::string(explanation.text);
      }
    }
  }
  return std::nullopt;
}

std::string Explained(const std::string& text) {
  std::optional<std::string> explanation = ExplainError(text);
  return explanation ? *explanation + "\n" + text : text;
}

}  // namespace dovetun

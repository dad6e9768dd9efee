#include "desktop/store/config_json.h"

#include "desktop/store/key_protection.h"
#include "desktop/store/utf8.h"

namespace dovetun {
namespace {

void appendEscapedCharacter(std::string& out, std::string_view character) {
  if (character.size() > 1) {
    // U+2028 and U+2029 end lines in script; escaped so the text is safe to embed in a page.
    if (character == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (character == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += character;
    }
    return;
  }
  static constexpr char kHexDigits[] = "0123456789abcdef";
  auto byte = static_cast<unsigned char>(character[0]);
  switch (byte) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '<':
    case '>':
    case '&':
      break;
    default:
      if (byte >= 0x20) {
        out += character;
        return;
      }
  }
  out += "\\u00";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

void appendString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    std::size_t length = Utf8SequenceLength(text);
    if (length == 0) {
      out += kReplacementCharacter;
      length = 1;
    } else {
      appendEscapedCharacter(out, text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  out += '"';
}

void appendMember(std::string& out, std::string_view key, std::string_view value, bool last) {
  out += "    \"";
  out += key;
  out += "\": ";
  out += value;
  out += last ? "\n" : ",\n";
}

void appendTextMember(std::string& out, std::string_view key, std::string_view text, bool last) {
  std::string value;
  appendString(value, text);
  appendMember(out, key, value, last);
}

Result<std::string> writtenKey(const ProxyConfig& config, KeyForm keyForm) {
  if (keyForm == KeyForm::kLeftOut) return std::string();
  if (keyForm == KeyForm::kPlain) return config.Auth;
  if (!config.ProtectedAuth.empty()) return config.ProtectedAuth;
  if (config.Auth.empty()) return std::string();
  return ProtectKey(config.Auth);
}

}  // namespace

Result<std::string> FormatConfigs(const std::vector<ProxyConfig>& configs, KeyForm keyForm) {
  if (configs.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t index = 0; index < configs.size(); ++index) {
    const ProxyConfig& config = configs[index];
    auto key = DOVETUN_TRY(writtenKey(config, keyForm));
    bool hasError = !config.ErrorMsg.empty();
    out += "  {\n";
    appendTextMember(out, "id", config.ID, false);
    appendTextMember(out, "name", config.Name, false);
    appendTextMember(out, "server_addr", config.ServerAddr, false);
    appendTextMember(out, "tunnel_addr", config.TunnelAddr, false);
    appendTextMember(out, "local_addr", config.LocalAddr, false);
    appendTextMember(out, "subdomain", config.Subdomain, false);
    appendTextMember(out, "proto", config.Proto, false);
    appendTextMember(out, "proxy_port", config.ProxyPort, false);
    if (keyForm != KeyForm::kLeftOut) appendTextMember(out, "auth", key, false);
    appendMember(out, "auto_start", config.AutoStart ? "true" : "false", false);
    appendTextMember(out, "status", config.Status, !hasError);
    if (hasError) appendTextMember(out, "error_msg", config.ErrorMsg, true);
    out += index + 1 < configs.size() ? "  },\n" : "  }\n";
  }
  out += "]";
  return out;
}

}  // namespace dovetun

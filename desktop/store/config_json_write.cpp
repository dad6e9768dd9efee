#include "desktop/store/config_json.h"

#include "desktop/store/key_protection.h"
#include "desktop/store/record_fields.h"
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
      // These are printable, so they must leave the switch here to reach the hex form below
      // instead of being copied by the default case.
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
      // Only one byte is dropped, so a well-formed character right after a bad byte is still kept.
      length = 1;
    } else {
      appendEscapedCharacter(out, text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  out += '"';
}

// Starts one member of a record, after a comma and line break unless it is the record's first.
void appendKey(std::string& out, std::string_view key, bool first) {
  out += first ? "    \"" : ",\n    \"";
  out += key;
  out += "\": ";
}

Result<std::string> writtenKey(const ProxyConfig& config, KeyForm keyForm) {
  if (keyForm == KeyForm::kLeftOut || keyForm == KeyForm::kEmptied) return std::string();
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
    out += "  {\n";
    bool first = true;
    for (const RecordField& field : kRecordFields) {
      bool isAuth = field.text == &ProxyConfig::Auth;
      bool isRunState = field.text == &ProxyConfig::Status || field.text == &ProxyConfig::ErrorMsg;
      if (LeftOutWhenWritten(field, config) || (isAuth && keyForm == KeyForm::kLeftOut) ||
          (isRunState && keyForm == KeyForm::kEmptied)) {
        continue;
      }
      appendKey(out, field.key, first);
      first = false;
      if (field.flag != nullptr) {
        out += config.*field.flag ? "true" : "false";
      } else {
        appendString(out, isAuth ? key : config.*field.text);
      }
    }
    out += index + 1 < configs.size() ? "\n  },\n" : "\n  }\n";
  }
  out += "]";
  return out;
}

}  // namespace dovetun

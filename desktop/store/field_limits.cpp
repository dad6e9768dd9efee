/*
 * Measures a configuration's text fields and reports the first one that is too long: the name,
 * then the key, then the others in table order. A length equal to its limit passes.
 */
#include "desktop/store/field_limits.h"

#include <string>
#include <string_view>

namespace dovetun {
namespace {

// Code points of a UTF-8 text: the bytes that do not continue a sequence.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx. "é" is C3 A9: C3 masks to C0 and counts, A9 masks
  // to 80 and does not, giving one character.
  for (char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return count;
}

}  // namespace

Result<> CheckFieldLengths(const EditedFields& fields) {
  if (characters(fields.Name) > kMaxNameCharacters) {
    return Fail("name longer than " + std::to_string(kMaxNameCharacters) + " characters");
  }
  if (fields.Auth.size() > kMaxKeyBytes) {
    return Fail("auth key longer than " + std::to_string(kMaxKeyBytes) + " bytes");
  }
  const std::pair<std::string_view, const std::string*> others[] = {
      {"server_addr", &fields.ServerAddr},
      {"tunnel_addr", &fields.TunnelAddr},
      {"local_addr", &fields.LocalAddr},
      {"subdomain", &fields.Subdomain},
      {"proto", &fields.Proto},
      {"proxy_port", &fields.ProxyPort},
  };
  for (const auto& [key, text] : others) {
    if (text->size() > kMaxFieldBytes) {
      return Fail(std::string(key) + " longer than " + std::to_string(kMaxFieldBytes) + " bytes");
    }
  }
  return {};
}

}  // namespace dovetun

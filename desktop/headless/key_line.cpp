#include "desktop/headless/key_line.h"

#include "desktop/store/field_limits.h"

namespace dovetun {

Result<std::string> ReadKeyLine(const ByteReader& readByte) {
  std::string line;
  bool any = false;
  while (true) {
    auto byte = DOVETUN_TRY(readByte());
    if (!byte) break;
    any = true;
    if (*byte == '\n') break;
    // Room for a carriage return before the line end; the rest of a longer line is left unread.
    if (line.size() > kMaxKeyBytes) {
      return Fail("key longer than " + std::to_string(kMaxKeyBytes) + " bytes");
    }
    line += *byte;
  }
  if (!any) return Fail("no key on standard input");
  if (line.ends_with('\r')) line.pop_back();
  if (line.size() > kMaxKeyBytes) {
    return Fail("key longer than " + std::to_string(kMaxKeyBytes) + " bytes");
  }
  return line;
}

}  // namespace dovetun

/*
 * Builds a key from bytes pulled one by one, telling an empty line, which is an empty key, from no
 * input.
 */
#include "desktop/headless/key_line.h"

namespace dovetun {

Result<std::string> ReadKeyLine(const ByteReader& readByte) {
  std::string line;
  bool any = false;
  while (true) {
    auto byte = DOVETUN_TRY(readByte());
    if (!byte) break;
    any = true;
    if (*byte == '\n') break;
    line += *byte;
  }
  if (!any) return Fail("no key on standard input");
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace dovetun

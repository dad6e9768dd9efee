#pragma once

// UTF-8 and the UTF-16 of the Windows API, one into the other. Windows-only.
#include <string>
#include <string_view>

namespace dovetun {

// Returns text as UTF-16; an ill-formed byte becomes U+FFFD.
std::wstring Widen(std::string_view text);

// Returns text as UTF-8; a lone surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view text);

}  // namespace dovetun

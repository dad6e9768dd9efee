#pragma once

#include <cstddef>
#include <span>

namespace dovetun {

// Fills bytes from the operating system's cryptographic random source. Ends the process when
// the source fails: no caller may go on with bytes that were not filled.
void FillRandom(std::span<std::byte> bytes);

}  // namespace dovetun

// Seals each line of its input with ProtectKey and writes the sealed text (or "error: " and the
// reason) as a line of its output, at once: a second copy of the program for the tests that run
// two over one profile.
#include <iostream>
#include <string>

#include "desktop/store/key_protection.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto sealed = dovetun::ProtectKey(line);
    std::cout << (sealed ? *sealed : "error: " + sealed.error().Text()) << std::endl;
  }
}

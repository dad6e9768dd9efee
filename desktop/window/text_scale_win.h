#pragma once

namespace dovetun {

// Returns Windows' text-size setting (Settings, Accessibility, Text size) as a factor: 1 when it
// is unset or unreadable, up to 2.25.
double WindowsTextScale();

}  // namespace dovetun

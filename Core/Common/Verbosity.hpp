#pragma once
// Log levels. The numbers are fixed: scripts pass them, and 3 is deliberately not a level (the
// log treats it like DEFAULT).
#include <cstdint>

enum class Verbosity : std::uint8_t { DEBUG = 0, INFO = 1, DEFAULT = 2, WARNING = 4, ERROR = 5 };

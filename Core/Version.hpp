#pragma once
// The library's version, as built.
#include <string>

namespace ostrel {
/// Version of libostrel as "major.minor.patch".
std::string version();
} // namespace ostrel

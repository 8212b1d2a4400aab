#include "Core/Version.hpp"

namespace ostrel {
std::string version() { return "0.1.0"; }
} // namespace ostrel

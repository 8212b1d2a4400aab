/*
 * Answers the library's version query with the string Banner supplies.
 */
#include "Core/Version.hpp"

#include "Core/Machine/Banner.hpp"

namespace ostrel {
std::string version() { return Banner::getVersionString(); }
} // namespace ostrel

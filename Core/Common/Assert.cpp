/*
 * Flushes a failure message at once, then returns to the caller.
 */
#include "Core/Common/Assert.hpp"

#include <iostream>

void assert_with_message(bool condition, const std::string& message) {
    if (condition) return;
    std::cerr << "Assertion failed: " << message << '\n';
    std::cerr.flush();
}

#pragma once
// A soft assertion: reports a condition that should not happen on standard error and carries on.
#include <string>

/// When `condition` is false, writes "Assertion failed: " and the message to standard error.
/// Never stops the program; the caller decides what to do next.
void assert_with_message(bool condition, const std::string& message);

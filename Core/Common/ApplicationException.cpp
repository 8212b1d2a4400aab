/*
 * Leaves the text to std::runtime_error and keeps the location beside it.
 */
#include "Core/Common/ApplicationException.hpp"

ApplicationException::ApplicationException(const std::string& message, std::source_location where)
    : std::runtime_error(message), location_(where) {}

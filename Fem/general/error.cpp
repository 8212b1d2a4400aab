/*
 * Turns failure messages into ErrorException throws and sends warnings to std::cerr; a null
 * message becomes an empty one, because neither std::string nor a stream may be given a null char
 * pointer.
 */
#include "Fem/general/error.hpp"

#include <iostream>

namespace fem {

void fem_error(const char* msg) {
    throw ErrorException(msg ? msg : "");
}

void fem_warning(const char* msg) {
    std::cerr << "\nFEM Warning: " << (msg ? msg : "") << std::endl;
}

namespace detail {
void ThrowLocated(const std::string& head, const char* func, const char* file, int line) {
    std::string text = head;
    text += "\n ... in function: ";
    text += func;
    text += "\n ... in file: ";
    text += file;
    text += ":";
    text += std::to_string(line);
    text += "\n";
    throw ErrorException(text);
}
} // namespace detail

} // namespace fem

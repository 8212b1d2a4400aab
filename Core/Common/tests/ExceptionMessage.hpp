// What a call throws, as text: for tests that compare an error's message.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace ostrel::testsupport {

/// The message of the exception `f` throws, or "no exception" when it returns normally.
template <class F>
std::string messageOf(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "no exception";
}

} // namespace ostrel::testsupport

/*
 * Holds the process-wide mutex as a function-local static, constructed thread-safely on first
 * call.
 */
#include "Core/Coefficients/PerThreadInstances.hpp"

namespace ostrel {

std::mutex& per_thread_prepare_mutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace ostrel

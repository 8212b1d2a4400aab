/*
 * Holds one process-wide interrupt check, which the host swaps and the runners call.
 */
#include "Core/Runners/RunInterrupt.hpp"

#include "Core/Common/Logger.hpp"

#include <utility>

namespace ostrel::runners {
namespace {
InterruptCheck& installed() {
    // Built on first use, so installing a check during static initialisation also works.
    static InterruptCheck check;
    return check;
}
} // namespace

InterruptCheck setInterruptCheck(InterruptCheck check) {
    return std::exchange(installed(), std::move(check));
}

void checkForInterrupt(std::string_view where) {
    auto const& check = installed();
    if (!check) return;
    try {
        check(where);
    } catch (RunInterrupted const&) {
        Logger::log(Verbosity::DEFAULT,
                    "Run interrupted {}; the simulation keeps that state and can be saved or run on.", where);
        // A bare throw keeps the host's derived exception type.
        throw;
    }
}

} // namespace ostrel::runners

#pragma once
// Stopping a run from outside. The host that drives the framework (the Python module) installs a
// check; the runners call it between steps and between iterations. A check that wants the run to
// stop throws RunInterrupted (or an exception of the host's own derived from it), and the runner lets
// it through with its counters and fields as they stood after the last finished iteration, so that the
// simulation can be saved, or run on from there.
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrel::runners {

class RunInterrupted : public std::runtime_error {
public:
    explicit RunInterrupted(std::string const& where) : std::runtime_error("run interrupted " + where) {}
};

/// Returns to let the run go on, throws RunInterrupted to stop it. Receives where the run stands
/// ("after step 3 (t = 0.3)").
using InterruptCheck = std::function<void(std::string_view where)>;

/// Installs the check; an empty one removes it. Returns the previous check.
InterruptCheck setInterruptCheck(InterruptCheck check);

/// Calls the installed check, if any; a stop is logged with `where` before it propagates.
void checkForInterrupt(std::string_view where);

} // namespace ostrel::runners

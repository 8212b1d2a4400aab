/*
 * Reads HYPRE's process-wide error flag, clears it, and turns the code into a logged warning, a
 * HypreError or nothing.
 */
#include "Numerics/Solvers/HypreErrorReport.hpp"

#include "Core/Common/Logger.hpp"

#include <HYPRE_utilities.h>
#include <fmt/format.h>

#include <string>

namespace ostrel::Numerics {

namespace {
std::string describeHypreError(int code) {
    char description[256] = {};
    HYPRE_DescribeError(code, description);
    std::string text(description);
    // Trailing newlines and blanks would split the message, which puts this text inside
    // parentheses.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}
} // namespace

int reportAndClearHypreErrors(const char* solver) {
    const int code = HYPRE_GetError();
    if (code != 0)
        Logger::log(Verbosity::WARNING, "{}: HYPRE recorded error {} ({}) during the solve.", solver, code,
                    describeHypreError(code));
    HYPRE_ClearAllErrors();
    return code;
}

void failOnHypreErrors(std::string_view solver, bool warnNonConvergence) {
    const int code = HYPRE_GetError();
    // Cleared before the code is judged, since the next call may throw and a flag left set would
    // be blamed on a later solve.
    HYPRE_ClearAllErrors();
    failOnHypreErrorCode(solver, code, warnNonConvergence);
}

void failOnHypreErrorCode(std::string_view solver, int code, bool warnNonConvergence) {
    if (code == 0) return;
    // The code is a set of bits: with HYPRE_ERROR_CONV at 256, code 256 masks to 0 and at most
    // warns, while 257 leaves 1 and throws.
    if ((code & ~HYPRE_ERROR_CONV) != 0)
        throw HypreError(
            fmt::format("{}: HYPRE recorded error {} ({}) during the solve; the solve failed and "
                        "its result is not used.",
                        solver, code, describeHypreError(code)));
    if (warnNonConvergence)
        Logger::log(Verbosity::WARNING, "{}: HYPRE recorded error {} ({}) during the solve.", solver, code,
                    describeHypreError(code));
}

} // namespace ostrel::Numerics

#include "Numerics/Solvers/HypreErrorReport.hpp"

#include "Core/Common/Logger.hpp"

#include <HYPRE_utilities.h>

#include <string>

namespace ostrel::Numerics {

int reportAndClearHypreErrors(const char* solver) {
    const int code = HYPRE_GetError();
    if (code != 0) {
        char description[256] = {};
        HYPRE_DescribeError(code, description);
        std::string text(description);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        Logger::log(Verbosity::WARNING, "{}: HYPRE recorded error {} ({}) during the solve.", solver, code,
                    text);
    }
    HYPRE_ClearAllErrors();
    return code;
}

} // namespace ostrel::Numerics

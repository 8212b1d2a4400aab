#include "Numerics/Optimization/LBFGSB.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>

// The reference L-BFGS-B 3.0 entry (gfortran calling convention: every argument by reference, default
// INTEGER and LOGICAL of 4 bytes, the hidden lengths of the two CHARACTER*60 arguments appended).
extern "C" void setulb_(int* n, int* m, double* x, double* l, double* u, int* nbd, double* f, double* g,
                        double* factr, double* pgtol, double* wa, int* iwa, char* task, int* iprint,
                        char* csave, int* lsave, int* isave, double* dsave, std::size_t task_len,
                        std::size_t csave_len);

namespace ostrel::Numerics::Optimization {

namespace {

constexpr std::size_t kWordLength = 60;

bool finiteBound(double value) {
    return std::abs(value) <= std::numeric_limits<double>::max();
}

void setWord(char* word, const char* text) {
    std::memset(word, ' ', kWordLength);
    std::memcpy(word, text, std::strlen(text));
}

std::string readWord(const char* word) {
    std::string text(word, kWordLength);
    const auto end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

} // namespace

int LBFGSB::taskCode(const std::string& word) {
    if (startsWith(word, "FG")) return 10;
    if (startsWith(word, "NEW_X")) return 2;
    if (startsWith(word, "CONV")) return 20;
    if (startsWith(word, "STOP")) return 30;
    if (startsWith(word, "WARNING")) return 100;
    if (startsWith(word, "ERROR")) return 200;
    return 0;
}

std::string LBFGSB::taskMessage(int code) {
    switch (code) {
    case 20:
        return "converged";
    case 30:
        return "stopped";
    case 100:
        return "warning: line search could not make further progress";
    case 200:
        return "error: invalid input to L-BFGS-B";
    default:
        return "terminated";
    }
}

LBFGSB::Result LBFGSB::minimize(const Function& fun, const std::vector<double>& x0,
                                const std::vector<double>& lower, const std::vector<double>& upper) {
    return minimize(fun, x0, lower, upper, Options{}, Callback{});
}

LBFGSB::Result LBFGSB::minimize(const Function& fun, const std::vector<double>& x0,
                                const std::vector<double>& lower, const std::vector<double>& upper,
                                const Options& options, const Callback& callback) {
    int n = static_cast<int>(x0.size());
    if (lower.size() < x0.size() || upper.size() < x0.size())
        throw std::invalid_argument(
            fmt::format("LBFGSB::minimize: the bounds hold {} and {} entries, fewer than the {} variables",
                        lower.size(), upper.size(), x0.size()));
    int m = options.m;
    double factr = options.factr;
    double pgtol = options.pgtol;
    int iprint = options.iprint;
    // The library never sees an empty array, so n = 0 reaches its own input check.
    const std::size_t nn = std::max<std::size_t>(x0.size(), 1);
    const std::size_t mm = static_cast<std::size_t>(std::max(m, 1));
    std::vector<double> x(nn, 0.0), g(nn, 0.0), l(nn, 0.0), u(nn, 0.0);
    std::vector<int> nbd(nn, 0), iwa(3 * nn, 0);
    std::vector<double> wa(nn * (2 * mm + 5) + mm * (11 * mm + 8), 0.0);
    std::copy(x0.begin(), x0.end(), x.begin());
    for (int i = 0; i < n; ++i) {
        const bool has_l = finiteBound(lower[i]), has_u = finiteBound(upper[i]);
        l[i] = has_l ? lower[i] : 0.0;
        u[i] = has_u ? upper[i] : 0.0;
        nbd[i] = has_l ? (has_u ? 2 : 1) : (has_u ? 3 : 0);
    }
    char task[kWordLength], csave[kWordLength];
    setWord(task, "START");
    setWord(csave, "");
    int lsave[4] = {0, 0, 0, 0};
    int isave[44] = {};
    double dsave[29] = {};
    double f = 0.0;
    std::vector<double> xv(x0.size()), gv(x0.size());

    Result result;
    auto stop = [&](int code, std::string message) {
        result.x.assign(x.begin(), x.begin() + n);
        result.f = f;
        result.iterations = isave[29];
        result.evaluations = isave[33];
        result.task = code;
        result.message = std::move(message);
        return result;
    };

    for (;;) {
        setulb_(&n, &m, x.data(), l.data(), u.data(), nbd.data(), &f, g.data(), &factr, &pgtol, wa.data(),
                iwa.data(), task, &iprint, csave, lsave, isave, dsave, kWordLength, kWordLength);
        const int code = taskCode(readWord(task));
        if (code == 10) {
            std::copy(x.begin(), x.begin() + n, xv.begin());
            std::copy(g.begin(), g.begin() + n, gv.begin());
            const int evaluation = isave[33] + 1;
            f = fun(xv, gv);
            if (gv.size() != static_cast<std::size_t>(n))
                throw std::invalid_argument(
                    fmt::format("LBFGSB::minimize: evaluation {} left a gradient of {} entries, expected {}",
                                evaluation, gv.size(), n));
            if (!std::isfinite(f))
                throw std::runtime_error(fmt::format(
                    "LBFGSB::minimize: evaluation {} returned a non-finite objective ({})", evaluation, f));
            for (int i = 0; i < n; ++i)
                if (!std::isfinite(gv[i]))
                    throw std::runtime_error(fmt::format(
                        "LBFGSB::minimize: evaluation {} returned a non-finite gradient entry {} ({})",
                        evaluation, i, gv[i]));
            std::copy(gv.begin(), gv.end(), g.begin());
            continue;
        }
        if (code == 2) {
            IterateInfo info{isave[29], isave[33], f, dsave[12]};
            if (callback) {
                std::copy(x.begin(), x.begin() + n, xv.begin());
                callback(xv, info);
            }
            if (options.max_iterations >= 1 && info.iteration >= options.max_iterations)
                return stop(code, "maximum iterations reached");
            if (options.max_evaluations >= 1 && info.evaluations >= options.max_evaluations)
                return stop(code, "maximum evaluations reached");
            continue;
        }
        // Refused input (no variables, crossed bounds, m < 1, ...) has no result: the library's own word
        // says what it refused.
        if (code == 200)
            throw std::invalid_argument(
                fmt::format("LBFGSB::minimize: L-BFGS-B refused its input: {}", readWord(task)));
        return stop(code, taskMessage(code));
    }
}

} // namespace ostrel::Numerics::Optimization

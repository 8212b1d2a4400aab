/*
 * Minimises a function inside a box by driving the Fortran routine setulb_, which never calls the
 * objective itself but returns with a task word saying what it needs next. start sizes and fills
 * the working arrays, and resume loops: it calls the library, evaluates the function on request,
 * reports accepted iterates and returns at a stop. The loop runs on a private copy of the caller's
 * State and writes it back only at accepted iterates and at a stop. An exception in between
 * therefore leaves a state from which resume can go on.
 */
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

// Length of both task strings, also passed as their hidden Fortran lengths. State builds its
// strings with the same 60 characters, and resume refuses any other size.
constexpr std::size_t kWordLength = 60;

// The comparison is false for NaN and for either infinity, so both read as "no bound", while a
// huge finite value such as 1e308 still counts as one.
bool finiteBound(double value) {
    return std::abs(value) <= std::numeric_limits<double>::max();
}

// Fortran strings carry no terminating null and are padded with blanks, so the whole buffer is
// blanked first. The text must fit in kWordLength characters; its length is not checked here.
void setWord(char* word, const char* text) {
    std::memset(word, ' ', kWordLength);
    std::memcpy(word, text, std::strlen(text));
}

// Drops the blank padding so that the word can be compared and printed; an all-blank word gives an
// empty string.
std::string readWord(const char* word) {
    std::string text(word, kWordLength);
    const auto end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

} // namespace

// Only the beginning of the word is compared because the library appends details to it: "FG_START"
// and "FG_LNSRCH" both give 10.
int LBFGSB::taskCode(const std::string& word) {
    if (startsWith(word, "FG")) return 10;
    if (startsWith(word, "NEW_X")) return 2;
    if (startsWith(word, "CONV")) return 20;
    if (startsWith(word, "STOP")) return 30;
    if (startsWith(word, "WARNING")) return 100;
    if (startsWith(word, "ERROR")) return 200;
    return 0;
}

// From resume only the codes 20, 30, 100 and 0 arrive here, since 10 and 2 continue the loop and
// 200 throws before the message is looked up.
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

// The state is local to this call, so the progress is lost if fun or callback throws. A caller
// that wants to continue a run must keep its own State and use start and resume.
LBFGSB::Result LBFGSB::minimize(const Function& fun, const std::vector<double>& x0,
                                const std::vector<double>& lower, const std::vector<double>& upper,
                                const Options& options, const Callback& callback) {
    State state = start(x0, lower, upper, options);
    return resume(fun, state, options, callback);
}

LBFGSB::State LBFGSB::start(const std::vector<double>& x0, const std::vector<double>& lower,
                            const std::vector<double>& upper, const Options& options) {
    // Longer bounds are accepted and their surplus entries ignored.
    if (lower.size() < x0.size() || upper.size() < x0.size())
        throw std::invalid_argument(
            fmt::format("LBFGSB::minimize: the bounds hold {} and {} entries, fewer than the {} variables",
                        lower.size(), upper.size(), x0.size()));
    State state;
    state.n = static_cast<int>(x0.size());
    state.m = options.m;
    // The library never sees an empty array, so n = 0 reaches its own input check.
    const std::size_t nn = std::max<std::size_t>(x0.size(), 1);
    // The clamp serves only the array sizes; state.m keeps the caller's value so that the library
    // can refuse an m below 1.
    const std::size_t mm = static_cast<std::size_t>(std::max(options.m, 1));
    state.x.assign(nn, 0.0);
    state.g.assign(nn, 0.0);
    state.l.assign(nn, 0.0);
    state.u.assign(nn, 0.0);
    state.nbd.assign(nn, 0);
    state.iwa.assign(3 * nn, 0);
    // Workspace length required by the library, repeated in resume's check. For 3 variables and m
    // = 10 it is 3·25 + 10·118 = 1255.
    state.wa.assign(nn * (2 * mm + 5) + mm * (11 * mm + 8), 0.0);
    std::copy(x0.begin(), x0.end(), state.x.begin());
    for (int i = 0; i < state.n; ++i) {
        const bool has_l = finiteBound(lower[i]), has_u = finiteBound(upper[i]);
        // An absent bound is stored as 0 so that no NaN or infinity reaches the Fortran code; nbd
        // tells the library to ignore it.
        state.l[i] = has_l ? lower[i] : 0.0;
        state.u[i] = has_u ? upper[i] : 0.0;
        // Library codes: 0 free, 1 lower only, 2 both, 3 upper only. With lower 0 and upper
        // infinite, l = 0, u = 0 and nbd = 1.
        state.nbd[i] = has_l ? (has_u ? 2 : 1) : (has_u ? 3 : 0);
    }
    setWord(state.task.data(), "START");
    setWord(state.csave.data(), "");
    return state;
}

LBFGSB::Result LBFGSB::resume(const Function& fun, State& state, const Options& options,
                              const Callback& callback) {
    // m determines the layout of wa, so a saved run cannot continue with another value.
    if (options.m != state.m)
        throw std::invalid_argument(fmt::format(
            "LBFGSB::resume: the run keeps {} correction pairs, the options ask for {}", state.m, options.m));
    const std::size_t nn = std::max<std::size_t>(static_cast<std::size_t>(std::max(state.n, 0)), 1);
    const std::size_t mm = static_cast<std::size_t>(std::max(state.m, 1));
    if (state.x.size() != nn || state.g.size() != nn || state.l.size() != nn || state.u.size() != nn ||
        state.nbd.size() != nn || state.iwa.size() != 3 * nn ||
        state.wa.size() != nn * (2 * mm + 5) + mm * (11 * mm + 8) || state.task.size() != kWordLength ||
        state.csave.size() != kWordLength)
        throw std::invalid_argument(fmt::format(
            "LBFGSB::resume: the state's working arrays do not fit {} variables and {} correction pairs",
            state.n, state.m));
    auto result = [](State const& s, int code, std::string message) {
        Result r;
        r.x = s.iterate();
        r.f = s.f;
        r.iterations = s.iteration();
        r.evaluations = s.evaluations();
        r.task = code;
        r.message = std::move(message);
        return r;
    };
    if (state.finished) return result(state, state.stop_code, state.stop_message);
    // The limits are tested on an iterate once it was reported: a state kept there ends at once when the
    // limits end it, and otherwise goes on.
    auto const limited = [&options](State const& s) -> const char* {
        if (options.max_iterations >= 1 && s.iteration() >= options.max_iterations)
            return "maximum iterations reached";
        // Evaluations are compared only at accepted iterates, so a line search may overshoot the
        // limit: with a limit of 5, an iterate reached after 4 continues and the next may end at
        // 7.
        if (options.max_evaluations >= 1 && s.evaluations() >= options.max_evaluations)
            return "maximum evaluations reached";
        return nullptr;
    };
    if (state.at_iterate)
        if (const char* message = limited(state)) return result(state, 2, message);

    // The library works on a copy; the state takes it at every accepted iterate and at the stop.
    State live = state;
    int n = live.n, m = live.m, iprint = options.iprint;
    double factr = options.factr, pgtol = options.pgtol;
    // Exactly n entries, unlike the library arrays, which hold at least one.
    std::vector<double> xv(static_cast<std::size_t>(n)), gv(static_cast<std::size_t>(n));
    for (;;) {
        setulb_(&n, &m, live.x.data(), live.l.data(), live.u.data(), live.nbd.data(), &live.f, live.g.data(),
                &factr, &pgtol, live.wa.data(), live.iwa.data(), live.task.data(), &iprint, live.csave.data(),
                live.lsave.data(), live.isave.data(), live.dsave.data(), kWordLength, kWordLength);
        const int code = taskCode(readWord(live.task.data()));
        if (code == 10) {
            std::copy(live.x.begin(), live.x.begin() + n, xv.begin());
            std::copy(live.g.begin(), live.g.begin() + n, gv.begin());
            const int evaluation = live.isave[33] + 1;
            live.f = fun(xv, gv);
            // fun may resize its gradient vector; a longer one would overrun live.g in the copy
            // below.
            if (gv.size() != static_cast<std::size_t>(n))
                throw std::invalid_argument(
                    fmt::format("LBFGSB::minimize: evaluation {} left a gradient of {} entries, expected {}",
                                evaluation, gv.size(), n));
            if (!std::isfinite(live.f))
                throw std::runtime_error(
                    fmt::format("LBFGSB::minimize: evaluation {} returned a non-finite objective ({})",
                                evaluation, live.f));
            for (int i = 0; i < n; ++i)
                if (!std::isfinite(gv[i]))
                    throw std::runtime_error(fmt::format(
                        "LBFGSB::minimize: evaluation {} returned a non-finite gradient entry {} ({})",
                        evaluation, i, gv[i]));
            std::copy(gv.begin(), gv.end(), live.g.begin());
            continue;
        }
        if (code == 2) {
            live.at_iterate = true;
            // Saved before the callback runs, so a throwing callback still leaves the state at
            // this iterate.
            state = live;
            // Zero-based positions of the Fortran outputs isave(30), isave(34) and dsave(13):
            // iteration, total evaluations and norm of the projected gradient.
            IterateInfo info{live.isave[29], live.isave[33], live.f, live.dsave[12]};
            if (callback) {
                std::copy(live.x.begin(), live.x.begin() + n, xv.begin());
                callback(xv, info);
            }
            // The state is not marked finished here, so resuming with larger limits carries on
            // from this iterate.
            if (const char* message = limited(live)) return result(live, code, message);
            continue;
        }
        // Refused input (no variables, crossed bounds, m < 1, ...) has no result: the library's own word
        // says what it refused.
        if (code == 200)
            throw std::invalid_argument(
                fmt::format("LBFGSB::minimize: L-BFGS-B refused its input: {}", readWord(live.task.data())));
        // Set before the copy into state, so that a later resume returns this result without
        // calling the library.
        live.finished = true;
        live.stop_code = code;
        live.stop_message = taskMessage(code);
        state = live;
        return result(live, code, live.stop_message);
    }
}

} // namespace ostrel::Numerics::Optimization

#pragma once
// LBFGSB: a front end to the bound-constrained limited-memory quasi-Newton minimiser L-BFGS-B (version
// 3.0, the reference Fortran code) through its reverse-communication entry. It minimises a smooth f(x)
// inside the box lower ≤ x ≤ upper (a NaN or infinite bound leaves that side free), reports every accepted
// iterate to an observer and ends with a short message.
//
// The library reports its task as a word; the front end reads only its group and records the group as
// a code in Result::task:
//   "FG…" evaluation request → 10, "NEW_X" new iterate → 2, "CONV…" → 20 "converged",
//   "STOP…" → 30 "stopped", "WARNING…" → 100 "warning: line search could not make further progress",
//   "ERROR…" → 200 "error: invalid input to L-BFGS-B", anything else (ABNORMAL…) → 0 "terminated".
// The front end's own limits stop with "maximum iterations reached" / "maximum evaluations reached" and
// keep the code of the new-iterate group (2). Input the library refuses (the "ERROR…" group: no
// variables, crossed bounds, ...) has no result: minimize raises std::invalid_argument with the word.
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::Numerics::Optimization {

struct LBFGSB {
    struct Options {
        int m = 10;              ///< correction pairs kept
        int max_iterations = 25; ///< 0 or less: no limit
        int max_evaluations = 0; ///< 0 or less: no limit
        double factr = 1e7;      ///< relative-reduction tolerance factor (times machine epsilon)
        double pgtol = 1e-5;     ///< projected-gradient tolerance (infinity norm)
        int iprint = -1;         ///< the library's print level; −1 prints nothing
    };

    struct IterateInfo {
        int iteration = 0;
        int evaluations = 0;
        double f = 0.0;
        double projected_gradient_norm = 0.0;
    };

    struct Result {
        std::vector<double> x;
        double f = 0.0;
        int iterations = 0;
        int evaluations = 0;
        int task = 0; ///< the group code of the library's last task word (see above)
        std::string message;
    };

    /// The library's working storage at the start of a run or at its last accepted iterate.
    struct State {
        int n = 0;
        int m = 0;
        std::vector<double> x, g, l, u, wa;
        std::vector<int> nbd, iwa;
        std::string task = std::string(60, ' '); ///< the library's task word
        std::string csave = std::string(60, ' ');
        std::array<int, 4> lsave{};
        std::array<int, 44> isave{};
        std::array<double, 29> dsave{};
        double f = 0.0;
        /// The state is at an accepted iterate that was reported (not at the start).
        bool at_iterate = false;
        /// The run ended (converged, stopped by the library, a line-search warning): nothing to continue.
        bool finished = false;
        int stop_code = 0;
        std::string stop_message;

        int iteration() const { return isave[29]; }
        int evaluations() const { return isave[33]; }
        /// The current iterate (n values).
        std::vector<double> iterate() const { return {x.begin(), x.begin() + n}; }
    };

    /// f(x); must overwrite g (n entries) with ∇f(x).
    using Function = std::function<double(const std::vector<double>& x, std::vector<double>& g)>;
    using Callback = std::function<void(const std::vector<double>& x, const IterateInfo& info)>;

    /// lower and upper must hold at least n = x0.size() entries. Exceptions of fun and callback pass
    /// through; a non-finite value or gradient from fun is refused, naming the evaluation; input that
    /// L-BFGS-B refuses (n = 0, crossed bounds) raises std::invalid_argument before fun is called.
    static Result minimize(const Function& fun, const std::vector<double>& x0,
                           const std::vector<double>& lower, const std::vector<double>& upper,
                           const Options& options, const Callback& callback = {});
    static Result minimize(const Function& fun, const std::vector<double>& x0,
                           const std::vector<double>& lower, const std::vector<double>& upper);

    /// The state of a run from x0 inside the bounds (nothing evaluated yet); refuses bounds shorter than x0.
    static State start(const std::vector<double>& x0, const std::vector<double>& lower,
                       const std::vector<double>& upper, const Options& options);
    /// Runs on from `state` until a stop, with the options' tolerances and limits (their m must be the
    /// state's). `state` stays at the last accepted iterate (the start before the first), also when fun
    /// or the callback raise, so that calling again continues; the callback has seen that iterate. A
    /// state whose iterate the limits already end, or a finished one, returns its result at once.
    static Result resume(const Function& fun, State& state, const Options& options, const Callback& callback);

    /// The group code of a task word (10, 2, 20, 30, 100, 200 or 0).
    static int taskCode(const std::string& task_word);
    /// The stop message of a group code.
    static std::string taskMessage(int code);
};

} // namespace ostrel::Numerics::Optimization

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

    /// The group code of a task word (10, 2, 20, 30, 100, 200 or 0).
    static int taskCode(const std::string& task_word);
    /// The stop message of a group code.
    static std::string taskMessage(int code);
};

} // namespace ostrel::Numerics::Optimization

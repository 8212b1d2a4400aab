#pragma once
// Errors of a model's solve that the model manager treats apart from the others.
//
// UnattributedSolveError: a solve that failed below the model that asked for it (in the linear algebra),
// with a message that cannot say which model that was. The model manager names the model when the error
// passes through it.
//
// SolveRefused: a solve that stopped before it changed any field of its model (a step refused before it
// is taken, a result put back to the values before the solve). The model's fields stay those of its last
// solve and reports go on reading them; any other error leaves them outdated (ModelTrait::requireSolution).
#include <stdexcept>
#include <string>

namespace ostrel {

class UnattributedSolveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SolveRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace ostrel

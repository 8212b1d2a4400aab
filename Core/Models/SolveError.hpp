#pragma once
// A solve that failed below the model that asked for it (in the linear algebra), with a message that
// cannot say which model that was. The model manager names the model when the error passes through it.
#include <stdexcept>
#include <string>

namespace ostrel {

class UnattributedSolveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace ostrel

// Solves a small SPD system through the installed headers and library.
#include "Fem/fem.hpp"

#include <cmath>
#include <iostream>

// Assembles a tridiagonal matrix, solves with conjugate gradients and reports the check through
// the exit status.
int main() {
    fem::SparseMatrix A(3);
    for (int i = 0; i < 3; i++) {
        A.Add(i, i, 2.0);
        if (i > 0) A.Add(i, i - 1, -1.0);
        if (i < 2) A.Add(i, i + 1, -1.0);
    }
    A.Finalize();
    // The exact solution is all ones: the rows give 2-1=1, -1+2-1=0 and -1+2=1.
    fem::Vector b{1.0, 0.0, 1.0}, x(3);
    fem::CGSolver cg;
    cg.SetOperator(A);
    cg.SetRelTol(1e-14);
    // In exact arithmetic, three unknowns take at most three steps.
    cg.SetMaxIter(10);
    cg.Mult(b, x);
    const bool ok = cg.GetConverged() && std::abs(x[0] - 1.0) < 1e-12 && std::abs(x[1] - 1.0) < 1e-12;
    std::cout << (ok ? "ok" : "wrong solution") << "\n";
    return ok ? 0 : 1;
}

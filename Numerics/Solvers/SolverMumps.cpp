#include "Numerics/Solvers/SolverMumps.hpp"

#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Fem/fem/complex_forms.hpp"
#include "Numerics/Solvers/SolverAmgGMRES.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Numerics/Direct/MUMPSSolver.hpp"
#include "Numerics/Solvers/BlockAssembly.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"
#include "Numerics/Solvers/MultiPointElimination.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include <iostream>
#include <stdexcept>

namespace {

bool directKind(MatrixType type) {
    return type == MatrixType::SymmetricPositiveDefinite || type == MatrixType::SymmetricIndefinite ||
           type == MatrixType::General;
}

} // namespace

void SolverMumps::solve(const WeakFormManager& manager, GfVariable& variable,
                        const fem::Array<int>& essentialTrueDofs) {
    WeakFormField& field = manager.getField(0);
    fem::LinearForm& b = field.getLinearForm();
    fem::BilinearForm& a = field.getBilinearForm();
    fem::GridFunction& x = variable.getGridFunction();
    const fem::Vector savedX(x), savedB(b);
    try {
        fem::SparseMatrix A;
        fem::Vector X, B;
        a.FormLinearSystem(essentialTrueDofs, x, b, A, X, B, 0);
        if (!directKind(field.getMatrixType())) {
            std::cerr << "Unknown matrix type" << std::endl;
            throw std::runtime_error("Unknown matrix type");
        }
        fem::MUMPSSolver mumps;
        mumps.SetOperator(A);
        fem::Vector solution(X.Size());
        mumps.Mult(B, solution);
        X = solution;
        a.RecoverFEMSolution(X, b, x);
    } catch (...) {
        static_cast<fem::Vector&>(x) = savedX;
        static_cast<fem::Vector&>(b) = savedB;
        throw;
    }
}

void SolverMumps::solve(const WeakFormManager& manager, GfVariable& variable,
                        const fem::Array<int>& essentialTrueDofs, const MultiPointConstraints& constraints) {
    WeakFormField& field = manager.getField(0);
    fem::LinearForm& b = field.getLinearForm();
    fem::BilinearForm& a = field.getBilinearForm();
    fem::GridFunction& x = variable.getGridFunction();
    const fem::Vector savedX(x), savedB(b);
    try {
        fem::SparseMatrix A;
        fem::Vector X, B;
        a.FormLinearSystem(essentialTrueDofs, x, b, A, X, B, 0);
        ostrel::ensureNoEmptyRows(A);
        const ostrel::Numerics::MultiPointElimination elimination(A, B, constraints);
        fem::MUMPSSolver mumps;
        mumps.SetOperator(elimination.reducedMatrix());
        fem::Vector s(elimination.reducedMatrix().Width());
        mumps.Mult(elimination.reducedRhs(), s);
        fem::Vector solution;
        elimination.expand(s, solution);
        X = solution;
        a.RecoverFEMSolution(X, b, x);
    } catch (...) {
        static_cast<fem::Vector&>(x) = savedX;
        static_cast<fem::Vector&>(b) = savedB;
        throw;
    }
}

void SolverMumps::solve(const WeakFormManagerComplex& manager, GfVariableComplex& variable,
                        const fem::Array<int>& essentialTrueDofs) {
    fem::ComplexLinearForm& b = manager.getLinearForm();
    fem::ComplexGridFunction& x = variable.getGridFunction();
    const fem::Vector savedX(x), savedB(b);
    try {
        ostrel::Numerics::solveComplexDirect(manager.getBilinearForm(), b, x, essentialTrueDofs);
    } catch (...) {
        static_cast<fem::Vector&>(x) = savedX;
        static_cast<fem::Vector&>(b) = savedB;
        throw;
    }
}

void SolverMumps::solve(BlockSystem& system) {
    const auto A = ostrel::Numerics::assembleBlockOperator(system.getOperator());
    fem::MUMPSSolver mumps;
    mumps.SetOperator(*A);
    fem::Vector solution(A->Height());
    mumps.Mult(system.getRHS(), solution);
    fem::Vector& x = system.getSolution();
    for (int i = 0; i < x.Size(); ++i)
        x(i) = solution(i);
}

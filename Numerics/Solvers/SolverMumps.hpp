#pragma once
// Direct solves of a model's systems with MUMPS: the first field of a real weak-form manager, the
// system of a complex one, a real field under multi-point constraints, and a whole block system.
// Each forms its system, factorises it, solves and writes the solution back (into the variable, or
// into the block system's solution). A failed factorisation throws and leaves the solution as it was.
#include "Fem/general/array.hpp"
#include "Numerics/Solvers/MultiPointConstraints.hpp"

class WeakFormManager;
class GfVariable;
class WeakFormManagerComplex;
class GfVariableComplex;
class BlockSystem;

class SolverMumps {
public:
    /// The field's MatrixType must be one a direct solver accepts (1, 2 or 3); any other throws
    /// "Unknown matrix type" after the system has been formed.
    static void solve(const WeakFormManager& manager, GfVariable& variable,
                      const fem::Array<int>& essentialTrueDofs);
    /// The complex system of the manager's sesquilinear form, factorised as one complex matrix.
    static void solve(const WeakFormManagerComplex& manager, GfVariableComplex& variable,
                      const fem::Array<int>& essentialTrueDofs);
    /// The reduced system P^T A P of the elimination of B u = g, solved directly; u = P s + g~.
    static void solve(const WeakFormManager& manager, GfVariable& variable,
                      const fem::Array<int>& essentialTrueDofs, const MultiPointConstraints& constraints);
    /// The system's operator assembled into one sparse matrix; its solution receives A^-1 rhs.
    static void solve(BlockSystem& system);
};

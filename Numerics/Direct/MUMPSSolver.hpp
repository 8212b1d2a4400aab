#pragma once
// Sparse direct solves with MUMPS on MPI_COMM_SELF: MUMPSSolver for real matrices and
// ComplexMUMPSSolver for complex ones given as real and imaginary parts. SetOperator analyses and
// factorises; Mult solves with the factors. Failures of MUMPS (a singular matrix, memory) are
// reported with MUMPS's error codes. A factorisation whose memory, as MUMPS estimates it once it has
// analysed the matrix, exceeds what the machine has available is refused before it starts.
#include "Fem/linalg/complex_operator.hpp"
#include "Fem/linalg/operator.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <memory>

namespace fem {

/// One BLAS thread for the guard's lifetime. The OpenBLAS that Debian ships keeps its own pool of
/// threads that busy-wait for work; next to the framework's OpenMP team, or on a machine whose cores
/// are taken, those threads and the ones they wait for are descheduled in turn, and a factorisation of
/// seconds takes minutes. MUMPS gets its speed from the elimination tree, not from threaded BLAS on the
/// fronts of these problems, and with one thread its results do not depend on the machine's thread
/// count. The solvers below hold one around every MUMPS call; code that calls MUMPS itself holds one
/// the same way. The BLAS is asked by name (a BLAS without the OpenBLAS calls is left alone); the count
/// in force before the first of overlapping guards is restored after the last.
class OneBlasThread {
public:
    OneBlasThread();
    ~OneBlasThread();
    OneBlasThread(const OneBlasThread&) = delete;
    OneBlasThread& operator=(const OneBlasThread&) = delete;
};

/// The bytes a factorisation may take: what the machine has available when it starts (MemAvailable of
/// /proc/meminfo, less where the process's control group allows less), unless a limit is set.
double directSolveMemoryAvailable();
/// Sets that limit for the whole process (tests; <= 0 or not finite: the machine's memory again).
void setDirectSolveMemoryLimit(double bytes);

class MUMPSSolver : public Solver {
public:
    MUMPSSolver();
    ~MUMPSSolver() override;
    MUMPSSolver(const MUMPSSolver&) = delete;
    MUMPSSolver& operator=(const MUMPSSolver&) = delete;

    /// Factorises a square, finalised SparseMatrix (any other operator is refused). Refused, before the
    /// factorisation, when MUMPS's estimate of its memory exceeds directSolveMemoryAvailable().
    void SetOperator(const Operator& op) override;
    /// x = A^-1 b.
    void Mult(const Vector& b, Vector& x) const override;
    /// x = A^-T b.
    void MultTranspose(const Vector& b, Vector& x) const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Direct solves of A x = b with the complex matrix A = A_r + i A_i. Vectors hold the real part and
/// then the imaginary part, in the convention of the ComplexSparseMatrix given: Mult inverts that
/// operator's action.
class ComplexMUMPSSolver : public Solver {
public:
    ComplexMUMPSSolver();
    ~ComplexMUMPSSolver() override;
    ComplexMUMPSSolver(const ComplexMUMPSSolver&) = delete;
    ComplexMUMPSSolver& operator=(const ComplexMUMPSSolver&) = delete;

    /// Factorises a ComplexSparseMatrix (any other operator is refused), under the same memory check.
    void SetOperator(const Operator& op) override;
    void Mult(const Vector& b, Vector& x) const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace fem

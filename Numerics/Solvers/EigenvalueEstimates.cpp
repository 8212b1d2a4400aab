/*
 * Estimates spectral bounds by projecting an operator onto a growing Krylov basis and solving a
 * small dense eigenproblem after every step. Both iterations start from the same seeded unit
 * vector and stop when the estimate settles, the basis cannot grow or the limit is reached.
 * Lanczos needs A and its transpose but keeps only two basis vectors; Arnoldi needs only A but
 * keeps them all. Inner products go through Parallel::GetSum, so norms and projections rest on the
 * summed values.
 */
#include "Numerics/Solvers/EigenvalueEstimates.hpp"

#include "Core/Machine/Parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

extern "C" {
// Fortran routines: every argument is passed by address and matrices are stored column by column.
void dgeev_(const char* jobvl, const char* jobvr, const int* n, double* a, const int* lda, double* wr,
            double* wi, double* vl, const int* ldvl, double* vr, const int* ldvr, double* work,
            const int* lwork, int* info);
void zgeev_(const char* jobvl, const char* jobvr, const int* n, std::complex<double>* a, const int* lda,
            std::complex<double>* w, std::complex<double>* vl, const int* ldvl, std::complex<double>* vr,
            const int* ldvr, std::complex<double>* work, const int* lwork, double* rwork, int* info);
}

namespace ostrel::Numerics {

namespace {

double dot(const fem::Vector& a, const fem::Vector& b) {
    return Parallel::GetSum(a * b);
}

/// The deterministic unit start vector.
fem::Vector startVector(int n) {
    fem::Vector v(n);
    // The seed is the rank plus one, so it repeats from run to run and differs between ranks.
    v.Randomize(Parallel::GetRank() + 1);
    const double norm = std::sqrt(dot(v, v));
    // An operator without unknowns ends here, since its start vector has norm zero.
    FEM_VERIFY(norm > 0.0, "eigenvalue estimate: zero start vector");
    v /= norm;
    return v;
}

// LAPACK reports a bad argument as a negative number, so -3 names argument 3, and a failed
// iteration as a positive one.
void checkInfo(int info, const char* routine, int n) {
    if (info < 0) FEM_ABORT(routine << ": argument " << -info << " is invalid (matrix of order " << n << ")");
    if (info > 0)
        FEM_ABORT(routine << ": the QR algorithm did not converge (" << info
                          << " eigenvalues of a matrix of order " << n << " not found)");
}

void requireSquare(const fem::Operator& A, const char* who) {
    FEM_VERIFY(A.Height() == A.Width(),
               who << ": the operator is " << A.Height() << " x " << A.Width() << ", not square");
}

} // namespace

// The eigenvalues of the tridiagonal T approximate those of A^T A, which are squared singular
// values, hence the root at the end. The tolerance applies to the squared value: a step from 100
// to 101 stops at tolerance 0.02, while the root moves only from 10 to about 10.05.
double getMaxAbsEigenvalue_Lanczos(const fem::Operator& A, int maxIterations, double tolerance) {
    if (maxIterations < 1) return 0.0;
    requireSquare(A, "getMaxAbsEigenvalue_Lanczos");
    const int n = A.Height();
    fem::Vector v = startVector(n), u(n), w(n), Av(n);
    u = 0.0;
    std::vector<double> alpha, beta;
    double previous = -1.0, m = 0.0;
    for (int it = 0; it < maxIterations; ++it) {
        A.Mult(v, Av);
        A.MultTranspose(Av, w);
        const double a = dot(w, v);
        alpha.push_back(a);
        w.Add(-a, v);
        if (it > 0) w.Add(-beta.back(), u);
        // A second projection on v removes what round-off left of it; older basis vectors are no
        // longer available to project on.
        w.Add(-dot(w, v), v);
        const int k = static_cast<int>(alpha.size());
        fem::DenseMatrix T(k, k);
        T = 0.0;
        // At this point beta holds one entry fewer than alpha, because the new one is pushed only
        // after the stopping tests.
        for (int i = 0; i < k; ++i) {
            T(i, i) = alpha[static_cast<std::size_t>(i)];
            if (i + 1 < k) T(i, i + 1) = T(i + 1, i) = beta[static_cast<std::size_t>(i)];
        }
        fem::Vector ev;
        fem::DenseMatrix vectors;
        T.Eigensystem(ev, vectors);
        m = ev.Max();
        FEM_VERIFY(std::isfinite(m), "getMaxAbsEigenvalue_Lanczos: the estimate is " << m);
        if (it > 0 && std::abs(m - previous) < tolerance * m) break;
        const double b = std::sqrt(dot(w, w));
        // A vanishing remainder means the basis already spans an invariant subspace, and
        // normalising w would divide by almost nothing.
        if (b < 1e-14) break;
        beta.push_back(b);
        u = v;
        v.Set(1.0 / b, w);
        previous = m;
    }
    // Round-off can leave the largest eigenvalue slightly below zero, so it is clamped before the
    // root.
    return std::sqrt(std::max(m, 0.0));
}

double getMaxAbsEigenvalue_Arnoldi(const fem::Operator& A, int maxIterations, double tolerance) {
    if (maxIterations < 1) return 0.0;
    requireSquare(A, "getMaxAbsEigenvalue_Arnoldi");
    const int n = A.Height();
    // The basis grows by one vector per step, so 30 steps on a million unknowns can hold 31
    // vectors, about 248 MB.
    std::vector<fem::Vector> V{startVector(n)};
    // The extra row takes the subdiagonal entry that the last permitted step writes.
    fem::DenseMatrix H(maxIterations + 1, maxIterations);
    H = 0.0;
    fem::Vector w(n);
    double previous = -1.0, e = 0.0;
    for (int i = 0; i < maxIterations; ++i) {
        A.Mult(V[static_cast<std::size_t>(i)], w);
        // The second Gram-Schmidt pass restores the orthogonality that round-off costs the first.
        // H adds up the coefficients of both passes, so it still represents the full projection.
        for (int pass = 0; pass < 2; ++pass)
            for (int k = 0; k <= i; ++k) {
                const double h = dot(w, V[static_cast<std::size_t>(k)]);
                w.Add(-h, V[static_cast<std::size_t>(k)]);
                H(k, i) += h;
            }
        const double beta = std::sqrt(dot(w, w));
        H(i + 1, i) = beta;
        // Only the square leading block enters the eigenproblem; beta sits in the row below it and
        // is left out.
        fem::DenseMatrix block(i + 1, i + 1);
        for (int c = 0; c <= i; ++c)
            for (int r = 0; r <= i; ++r)
                block(r, c) = H(r, c);
        e = Lapack::largestEigMagnitude(block);
        if (i > 0 && std::abs(e - previous) < tolerance * e) break;
        if (beta < 1e-14) break;
        fem::Vector next(n);
        next.Set(1.0 / beta, w);
        V.push_back(std::move(next));
        previous = e;
    }
    return e;
}

namespace Lapack {

void computeEigenvalues(const fem::DenseMatrix& A, std::vector<double>& re, std::vector<double>& im) {
    const int n = A.Height();
    FEM_VERIFY(A.Width() == n,
               "computeEigenvalues: the matrix is " << n << " x " << A.Width() << ", not square");
    re.assign(static_cast<std::size_t>(n), 0.0);
    im.assign(static_cast<std::size_t>(n), 0.0);
    if (n == 0) return;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            FEM_VERIFY(std::isfinite(A(i, j)),
                       "computeEigenvalues: entry (" << i << ", " << j << ") is " << A(i, j));
    // dgeev overwrites its input, so it works on a copy.
    std::vector<double> a(A.Data(), A.Data() + static_cast<std::size_t>(n) * n);
    const char no = 'N';
    const int one = 1;
    int info = 0, lwork = -1;
    double query = 0.0, dummy = 0.0;
    // With lwork at -1 this call only returns the best workspace size in query; the second call
    // does the work. The dummies stand for eigenvector arrays that 'N' leaves unused, though their
    // leading dimension must still be at least 1.
    dgeev_(&no, &no, &n, a.data(), &n, re.data(), im.data(), &dummy, &one, &dummy, &one, &query, &lwork,
           &info);
    checkInfo(info, "dgeev", n);
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dgeev_(&no, &no, &n, a.data(), &n, re.data(), im.data(), &dummy, &one, &dummy, &one, work.data(), &lwork,
           &info);
    checkInfo(info, "dgeev", n);
}

void computeEigenpairsComplex(const std::vector<std::complex<double>>& A, int n,
                              std::vector<std::complex<double>>& values,
                              std::vector<std::complex<double>>& vectors) {
    FEM_VERIFY(n >= 0 && A.size() == static_cast<std::size_t>(n) * static_cast<std::size_t>(n),
               "computeEigenpairsComplex: " << A.size() << " entries for order " << n);
    values.assign(static_cast<std::size_t>(n), 0.0);
    vectors.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0.0);
    if (n == 0) return;
    std::vector<std::complex<double>> a(A);
    const char no = 'N', yes = 'V';
    const int one = 1;
    int info = 0, lwork = -1;
    // zgeev requires a real workspace of 2n entries besides the complex one, whose size is again
    // queried first.
    std::vector<double> rwork(static_cast<std::size_t>(2 * n));
    std::complex<double> query = 0.0, dummy = 0.0;
    zgeev_(&no, &yes, &n, a.data(), &n, values.data(), &dummy, &one, vectors.data(), &n, &query, &lwork,
           rwork.data(), &info);
    checkInfo(info, "zgeev", n);
    lwork = std::max(1, static_cast<int>(query.real()));
    std::vector<std::complex<double>> work(static_cast<std::size_t>(lwork));
    zgeev_(&no, &yes, &n, a.data(), &n, values.data(), &dummy, &one, vectors.data(), &n, work.data(), &lwork,
           rwork.data(), &info);
    checkInfo(info, "zgeev", n);
}

double largestEigMagnitude(const fem::DenseMatrix& A) {
    std::vector<double> re, im;
    computeEigenvalues(A, re, im);
    double largest = 0.0;
    for (std::size_t i = 0; i < re.size(); ++i)
        largest = std::max(largest, std::hypot(re[i], im[i]));
    return largest;
}

} // namespace Lapack

} // namespace ostrel::Numerics

/*
 * Finds the eigenvalues of K x = lambda M x nearest a real shift, with their eigenvectors, by
 * running ARPACK on the operator C^-1 M, where C = K - sigma M. C is factorised once, and ARPACK
 * asks for one product and one solve at a time through a loop. The Ritz values found are mapped
 * back to eigenvalues, sorted by falling real part, and their vectors normalised. Complex data
 * passes between two layouts on the way: interleaved for ARPACK, real half then imaginary half for
 * the matrices and the solver.
 */
#include "Numerics/Solvers/ShiftInvertEigensolver.hpp"

#include "Fem/general/error.hpp"
#include "Fem/linalg/complex_operator.hpp"
#include "Numerics/Direct/MUMPSSolver.hpp"

#include <arpack/arpack.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>

namespace ostrel::Numerics {

namespace {

using Complex = std::complex<double>;

std::string arpackError(const char* routine, int info) {
    std::ostringstream s;
    s << "solveGeneralizedShiftInvert: ARPACK's " << routine << " failed with info = " << info;
    if (routine[1] == 'n' && info == 1) s << " (the restart limit was reached)";
    if (info == -9999) s << " (no Arnoldi factorisation could be built)";
    return s.str();
}

/// A complex matrix K_r + i K_i as serial parts acting on real vectors (real part, then imaginary).
std::unique_ptr<fem::ComplexSparseMatrix> complexMatrix(const fem::HypreParMatrix& re,
                                                        const fem::HypreParMatrix& im) {
    // The two true flags hand the released parts over to the complex matrix. Under the HERMITIAN
    // convention the second half of a vector is the imaginary part with its plain sign, as split
    // and join lay it out.
    return std::make_unique<fem::ComplexSparseMatrix>(toSparseMatrix(re).release(),
                                                      toSparseMatrix(im).release(), true, true,
                                                      fem::ComplexOperator::HERMITIAN);
}

// v must already have 2n entries: for n = 2, (1+2i, 3+4i) becomes (1, 3, 2, 4). join is the
// inverse.
void split(const Complex* z, int n, fem::Vector& v) {
    for (int i = 0; i < n; ++i) {
        v(i) = z[i].real();
        v(n + i) = z[i].imag();
    }
}

void join(const fem::Vector& v, int n, Complex* z) {
    for (int i = 0; i < n; ++i)
        z[i] = Complex(v(i), v(n + i));
}

} // namespace

void solveGeneralizedShiftInvert(const fem::HypreParMatrix& Kr, const fem::HypreParMatrix& Ki,
                                 fem::HypreParMatrix& Mr, fem::HypreParMatrix& Mi, double sigma, int count,
                                 std::vector<std::complex<double>>& eigenvalues,
                                 std::vector<fem::ComplexVector>& eigenvectors, ShiftInvertOptions options) {
    const int n = Kr.Height();
    for (const fem::HypreParMatrix* m : {&Kr, &Ki, static_cast<const fem::HypreParMatrix*>(&Mr),
                                         static_cast<const fem::HypreParMatrix*>(&Mi)})
        if (m->Height() != n || m->Width() != n) {
            std::ostringstream s;
            s << "solveGeneralizedShiftInvert: every matrix must be " << n << " x " << n << ", got "
              << m->Height() << " x " << m->Width();
            throw std::invalid_argument(s.str());
        }
    if (!std::isfinite(sigma))
        throw std::invalid_argument("solveGeneralizedShiftInvert: the shift must be finite, got " +
                                    std::to_string(sigma));
    // The upper limit leaves room for a Krylov basis of at least count + 2 vectors within n;
    // problems of fewer than 3 rows are therefore refused whatever the count.
    if (count < 1 || count > n - 2) {
        std::ostringstream s;
        s << "solveGeneralizedShiftInvert: " << count << " eigenpairs asked of a problem of size " << n
          << ", expected 1 to " << n - 2;
        throw std::invalid_argument(s.str());
    }

    // C = K - sigma M, factorised as one complex matrix.
    std::unique_ptr<fem::HypreParMatrix> Cr(fem::Add(1.0, Kr, -sigma, Mr));
    std::unique_ptr<fem::HypreParMatrix> Ci(fem::Add(1.0, Ki, -sigma, Mi));
    const auto C = complexMatrix(*Cr, *Ci);
    const auto M = complexMatrix(Mr, Mi);
    fem::ComplexMUMPSSolver inverse;
    inverse.SetOperator(*C);

    // A requested dimension is raised to count + 2 if smaller, and both cases are capped at n. By
    // default 15 pairs of a problem of size 1000 use 31 vectors, and 3 pairs use 20.
    const int ncv = options.krylovDimension > 0 ? std::min(n, std::max(options.krylovDimension, count + 2))
                                                : std::min(n, std::max(2 * count + 1, 20));
    const int lworkl = 3 * ncv * ncv + 5 * ncv;
    std::vector<Complex> resid(n), V(static_cast<std::size_t>(n) * ncv),
        workd(3 * static_cast<std::size_t>(n)), workl(lworkl);
    std::vector<double> rwork(ncv);
    a_int iparam[11] = {};
    a_int ipntr[14] = {};
    iparam[0] = 1; // exact shifts
    iparam[2] = std::max(1, options.maxRestarts);
    // ARPACK sees an ordinary eigenproblem with nu = 1 / (lambda - sigma), so the largest |nu|
    // belong to the eigenvalues closest to the shift: with sigma = 2, lambda = 2.5 gives nu = 2
    // and lambda = 7 only 0.2.
    iparam[6] = 1; // regular mode on the operator C^-1 M
    // A fixed start vector (ARPACK's own random one changes from call to call), so that the same pencil
    // gives the same pairs in every solve; pseudo-random, so that no mode is missing from it by symmetry.
    {
        std::mt19937_64 generator(0x9e3779b97f4a7c15ULL);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        for (Complex& r : resid) {
            double const re = uniform(generator);
            r = Complex(re, uniform(generator));
        }
    }
    // A nonzero info on entry makes naupd start from resid; with 0 it would generate its own
    // vector.
    a_int ido = 0, info = 1;
    fem::Vector in(2 * n), Min(2 * n), out(2 * n);
    // Reverse communication: naupd returns whenever it needs the operator applied, with ido -1 or
    // 1, and any other value ends the loop. ipntr holds 1-based positions in workd, the input
    // first and the output second, hence the - 1.
    while (true) {
        arpack::naupd(ido, arpack::bmat::identity, n, arpack::which::largest_magnitude, count,
                      options.tolerance, resid.data(), ncv, V.data(), n, iparam, ipntr, workd.data(),
                      workl.data(), lworkl, rwork.data(), info);
        if (ido != -1 && ido != 1) break;
        split(&workd[ipntr[0] - 1], n, in);
        M->Mult(in, Min);
        inverse.Mult(Min, out);
        join(out, n, &workd[ipntr[1] - 1]);
    }
    // Reaching the restart limit is an error only when no pair has converged; otherwise the
    // converged ones are kept and the caller may receive fewer than count.
    if (info < 0 || (info == 1 && iparam[4] == 0)) throw std::runtime_error(arpackError("znaupd", info));

    std::vector<a_int> select(ncv, 1);
    std::vector<Complex> nu(count + 1), Z(static_cast<std::size_t>(n) * (count + 1)), workev(2 * ncv);
    a_int einfo = 0;
    // Extracts the vectors from the state naupd left behind, so its arrays and settings must
    // arrive here unchanged.
    arpack::neupd(1, arpack::howmny::ritz_vectors, select.data(), nu.data(), Z.data(), n, Complex(0.0),
                  workev.data(), arpack::bmat::identity, n, arpack::which::largest_magnitude, count,
                  options.tolerance, resid.data(), ncv, V.data(), n, iparam, ipntr, workd.data(),
                  workl.data(), lworkl, rwork.data(), einfo);
    if (einfo != 0) throw std::runtime_error(arpackError("zneupd", einfo));

    const int found = std::min<int>(count, iparam[4]);
    std::vector<Complex> lambda(found);
    for (int k = 0; k < found; ++k) {
        // A zero nu would correspond to an infinite eigenvalue, which the formula below cannot
        // represent.
        if (nu[k] == Complex(0.0))
            throw std::runtime_error(
                "solveGeneralizedShiftInvert: a Ritz value of the shifted inverse is zero");
        lambda[k] = sigma + 1.0 / nu[k];
    }
    std::vector<int> order(found);
    std::iota(order.begin(), order.end(), 0);
    // Only indices are sorted, so that nu, lambda and the columns of Z stay matched; eigenvalues
    // 1, 3, 2 give the order 1, 2, 0.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return lambda[a].real() > lambda[b].real(); });

    // Each vector to unit length. Eigenvectors of distinct eigenvalues of a general pencil are not
    // orthogonal in any fixed product, so only the vectors of one eigenvalue (a cluster of Ritz values
    // equal within the accuracy asked of ARPACK) are orthonormalised among themselves, which keeps every
    // one of them an eigenvector.
    const double same = std::max(options.tolerance, 1e-12);
    std::vector<Complex> values(found);
    std::vector<fem::ComplexVector> vectors(found);
    for (int k = 0; k < found; ++k) {
        values[k] = lambda[order[k]];
        fem::ComplexVector& v = vectors[k];
        v.SetSize(n);
        std::copy_n(&Z[static_cast<std::size_t>(order[k]) * n], n, v.GetData());
        const Complex nuK = nu[order[k]];
        for (int j = 0; j < k; ++j) {
            const Complex nuJ = nu[order[j]];
            // Compares the Ritz values nu, to which ARPACK's tolerance applies, relative to the
            // larger one. With a tolerance of 1e-6, 2 and 2.0000001 count as one eigenvalue, while
            // 2 and 0.2 do not.
            if (std::abs(nuK - nuJ) > same * std::max(std::abs(nuK), std::abs(nuJ))) continue;
            Complex h = 0.0;
            // The earlier vector already has unit length, so h times it is exactly the part of v
            // along it. Using the updated v for each j is modified Gram-Schmidt.
            for (int i = 0; i < n; ++i)
                h += std::conj(vectors[j][i]) * v[i];
            for (int i = 0; i < n; ++i)
                v[i] -= h * vectors[j][i];
        }
        double norm = 0.0;
        for (int i = 0; i < n; ++i)
            norm += std::norm(v[i]);
        norm = std::sqrt(norm);
        if (norm > 0.0) v /= norm;
        // Filled last, so that the separate real and imaginary parts carry the orthogonalised and
        // scaled values.
        v.real().SetSize(n);
        v.imag().SetSize(n);
        for (int i = 0; i < n; ++i) {
            v.real()(i) = v[i].real();
            v.imag()(i) = v[i].imag();
        }
    }
    // The caller's vectors are replaced only here, so they keep their old contents if anything
    // above throws.
    eigenvalues = std::move(values);
    eigenvectors = std::move(vectors);
}

} // namespace ostrel::Numerics

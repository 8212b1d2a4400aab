/*
 * Runs LAPACK's dsyev and dgesvd on the caller's column-major arrays, calling each driver twice,
 * first to learn the workspace size and then to compute, and raises an error when the second call
 * leaves info nonzero.
 */
#include "Fem/linalg/lapack.hpp"
#include "Fem/general/error.hpp"

#include <algorithm>
#include <vector>

extern "C" {
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
             double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work,
             const int* lwork, int* info);
}

namespace fem::lapack {

void SymmetricEigen(int n, double* a, double* w, bool vectors) {
    // An empty matrix returns before LAPACK is called, so w is left untouched.
    if (n <= 0) return;
    const char jobz = vectors ? 'V' : 'N', uplo = 'U';
    int info = 0, lwork = -1;
    double query = 0.0;
    // With lwork = -1 the driver only reports its preferred workspace size in query; a keeps its
    // contents for the real call below.
    dsyev_(&jobz, &uplo, &n, a, &n, w, &query, &lwork, &info);
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(lwork);
    dsyev_(&jobz, &uplo, &n, a, &n, w, work.data(), &lwork, &info);
    FEM_VERIFY(info == 0, "dsyev failed with info = " << info << " for a " << n << " x " << n << " matrix");
}

void SingularValues(int m, int n, double* a, double* s) {
    if (m <= 0 || n <= 0) return;
    const char job = 'N';
    int info = 0, lwork = -1, one = 1;
    double query = 0.0, dummy = 0.0;
    // Job 'N' asks for no singular vectors, so u and vt are not referenced and one dummy with
    // leading dimension 1 stands in for both.
    dgesvd_(&job, &job, &m, &n, a, &m, s, &dummy, &one, &dummy, &one, &query, &lwork, &info);
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(lwork);
    dgesvd_(&job, &job, &m, &n, a, &m, s, &dummy, &one, &dummy, &one, work.data(), &lwork, &info);
    FEM_VERIFY(info == 0, "dgesvd failed with info = " << info << " for a " << m << " x " << n << " matrix");
}

} // namespace fem::lapack

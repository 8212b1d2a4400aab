/*
 * Partitions the rows of a matrix into lines by greedy search, factorises the dense block of each
 * line, and applies the block inverses independently of one another. The constructor does all the
 * matrix work; Mult only permutes and substitutes. The three member lists run in parallel: entry l
 * of each holds the rows, the LU factors and the row permutation of the same line.
 */
#include "Numerics/Solvers/LineBlockSmoother.hpp"

#include <HYPRE.h>
#include <_hypre_parcsr_mv.h>

#include <cmath>
#include <deque>
#include <unordered_map>
#include <utility>

namespace ostrel::Numerics {

LineBlockSmoother::LineBlockSmoother(const fem::HypreParMatrix& A, double threshold, int maxLineLength)
    : fem::Solver(A.Height()) {
    FEM_VERIFY(maxLineLength >= 1,
               "LineBlockSmoother: maximum line length " << maxLineLength << " must be at least 1");
    hypre_ParCSRMatrix* parcsr = A;
    FEM_VERIFY(parcsr != nullptr, "LineBlockSmoother: empty matrix");
    // This is the part of A whose rows and columns both belong to this process, with local column
    // numbers, so no line crosses a process boundary.
    hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(parcsr);
    const int n = hypre_CSRMatrixNumRows(diag);
    FEM_VERIFY(n == hypre_CSRMatrixNumCols(diag), "LineBlockSmoother: the matrix is "
                                                      << n << " x " << hypre_CSRMatrixNumCols(diag)
                                                      << ", not square");
    const std::vector<HYPRE_Int> I(hypre_CSRMatrixI(diag), hypre_CSRMatrixI(diag) + n + 1);
    const std::vector<HYPRE_Int> J(hypre_CSRMatrixJ(diag), hypre_CSRMatrixJ(diag) + I[n]);
    const std::vector<double> V(hypre_CSRMatrixData(diag), hypre_CSRMatrixData(diag) + I[n]);

    std::vector<double> strongest(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
        for (HYPRE_Int k = I[i]; k < I[i + 1]; ++k)
            if (J[k] != i) strongest[i] = std::max(strongest[i], std::abs(V[k]));

    // A row is marked as soon as it joins a line, so every row ends up in exactly one line.
    std::vector<char> visited(static_cast<std::size_t>(n), 0);
    // The unvisited neighbour of row k along the strongest qualifying coupling, or -1.
    const auto next = [&](int k) {
        int best = -1;
        double bestMagnitude = 0.0;
        for (HYPRE_Int p = I[k]; p < I[k + 1]; ++p) {
            const int j = J[p];
            if (j == k || visited[j]) continue;
            const double magnitude = std::abs(V[p]);
            // The bar is relative to the row's strongest coupling, visited neighbours included, so
            // it does not drop as neighbours are used up. With threshold 0.5 and magnitudes 4, 3
            // and 1 the bar is 2: the 4 is taken first, the 3 if that neighbour is visited, the 1
            // never. The strict comparison keeps stored zeros out and gives ties to the first
            // entry.
            if (magnitude >= threshold * strongest[k] && magnitude > bestMagnitude) {
                best = j;
                bestMagnitude = magnitude;
            }
        }
        return best;
    };
    for (int r = 0; r < n; ++r) {
        if (visited[r]) continue;
        std::deque<std::int32_t> line{r};
        visited[r] = 1;
        while (static_cast<int>(line.size()) < maxLineLength) {
            const int j = next(line.back());
            if (j < 0) break;
            visited[j] = 1;
            line.push_back(j);
        }
        // The line has grown only at its back so far, so its front is still the seed r; this uses
        // what is left of the length limit on the other side.
        while (static_cast<int>(line.size()) < maxLineLength) {
            const int j = next(line.front());
            if (j < 0) break;
            visited[j] = 1;
            line.push_front(j);
        }
        lines_.emplace_back(line.begin(), line.end());
    }

    for (const auto& line : lines_) {
        const int m = static_cast<int>(line.size());
        std::unordered_map<int, int> position;
        for (int p = 0; p < m; ++p)
            position[line[p]] = p;
        std::vector<double> D(static_cast<std::size_t>(m) * m, 0.0);
        // The block is stored row by row in line order. Couplings to rows outside the line are
        // dropped, and repeated entries of one column add up.
        for (int p = 0; p < m; ++p)
            for (HYPRE_Int k = I[line[p]]; k < I[line[p] + 1]; ++k)
                if (const auto q = position.find(J[k]); q != position.end()) D[p * m + q->second] += V[k];
        std::vector<std::int32_t> perm(static_cast<std::size_t>(m));
        for (int p = 0; p < m; ++p)
            perm[p] = p;
        // Factorises in place: U on and above the diagonal, the multipliers of L below it, L's
        // unit diagonal implied. For [[2, 1], [4, 3]] the rows swap, l = 2 / 4 = 0.5, and the
        // block becomes [[4, 3], [0.5, -0.5]] with perm {1, 0}.
        for (int k = 0; k < m; ++k) {
            int pivot = k;
            for (int p = k + 1; p < m; ++p)
                if (std::abs(D[p * m + k]) > std::abs(D[pivot * m + k])) pivot = p;
            if (pivot != k) {
                // Whole rows are swapped, earlier multipliers included, so that L agrees with the
                // final perm.
                for (int q = 0; q < m; ++q)
                    std::swap(D[k * m + q], D[pivot * m + q]);
                std::swap(perm[k], perm[pivot]);
            }
            // A vanishing pivot is replaced by 1 so that Mult can divide by it; a single row with
            // a zero diagonal then passes its input through unchanged.
            if (std::abs(D[k * m + k]) < 1e-300) {
                D[k * m + k] = 1.0;
                continue;
            }
            for (int p = k + 1; p < m; ++p) {
                const double l = D[p * m + k] / D[k * m + k];
                D[p * m + k] = l;
                for (int q = k + 1; q < m; ++q)
                    D[p * m + q] -= l * D[k * m + q];
            }
        }
        factors_.push_back(std::move(D));
        pivots_.push_back(std::move(perm));
    }
}

// x and y must be different vectors, since y is cleared before x is read. For the block [[2, 1],
// [4, 3]] and x = (3, 7): t starts as (7, 3), forward substitution gives (7, -0.5), and back
// substitution gives (1, 1).
void LineBlockSmoother::Mult(const fem::Vector& x, fem::Vector& y) const {
    FEM_VERIFY(x.Size() == Height(),
               "LineBlockSmoother::Mult: input of size " << x.Size() << ", expected " << Height());
    y.SetSize(Height());
    y = 0.0;
    for (std::size_t l = 0; l < lines_.size(); ++l) {
        const auto& line = lines_[l];
        const auto& D = factors_[l];
        const auto& perm = pivots_[l];
        const int m = static_cast<int>(line.size());
        std::vector<double> t(static_cast<std::size_t>(m));
        for (int k = 0; k < m; ++k)
            t[k] = x(line[perm[k]]);
        for (int p = 1; p < m; ++p)
            for (int q = 0; q < p; ++q)
                t[p] -= D[p * m + q] * t[q];
        for (int p = m - 1; p >= 0; --p) {
            for (int q = p + 1; q < m; ++q)
                t[p] -= D[p * m + q] * t[q];
            t[p] /= D[p * m + p];
        }
        for (int q = 0; q < m; ++q)
            y(line[q]) = t[q];
    }
}

} // namespace ostrel::Numerics

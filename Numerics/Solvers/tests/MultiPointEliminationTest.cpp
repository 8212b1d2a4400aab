#include "Numerics/Solvers/MultiPointElimination.hpp"

#include "Fem/linalg/densemat.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace multi_point_elimination_test {

struct Entry {
    int row, column;
    double value;
};

struct Table {
    const char* what;
    std::vector<Entry> B;
    std::vector<int> primary, secondary;
    std::vector<double> g;
};

/// A u = b of n dofs: a chain of springs of stiffness 1 + k/n, each dof also tied to the ground by 0.1.
fem::SparseMatrix chain(int n) {
    fem::SparseMatrix A(n, n);
    for (int i = 0; i < n; ++i)
        A.Add(i, i, 0.1);
    for (int i = 0; i + 1 < n; ++i) {
        const double k = 1.0 + static_cast<double>(i) / n;
        A.Add(i, i, k);
        A.Add(i + 1, i + 1, k);
        A.Add(i, i + 1, -k);
        A.Add(i + 1, i, -k);
    }
    A.Finalize();
    return A;
}

// The reduced system's solution, expanded, is the solution of the saddle-point system [A B^T; B 0]
// [u; l] = [b; g] solved densely, to 1e-12: with a diagonal secondary block of pivots other than 1
// (solved from B straight away), with a secondary block that is not diagonal (the library's eliminator),
// and with one tie of a primary dof to many secondary ones (a floating conductor's rows).
TEST(MultiPointElimination, TheReducedSolutionSolvesTheConstrainedSystem) {
    const int n = 12;
    const std::vector<Table> tables = {
        {"diagonal pivots",
         {{0, 3, 1.0}, {0, 7, -2.0}, {1, 5, 2.0}, {1, 7, 1.0}, {1, 9, -1.0}, {2, 10, 4.0}, {2, 0, -1.0}},
         {0, 7, 9},
         {3, 5, 10},
         {0.5, -1.0, 0.25}},
        {"coupled secondary block",
         {{0, 3, 1.0}, {0, 5, 1.0}, {0, 7, -1.0}, {1, 5, 1.0}, {1, 9, -1.0}},
         {7, 9},
         {3, 5},
         {0.5, 0.0}},
        {"one primary, many secondary",
         {{0, 2, 1.0},
          {0, 6, -1.0},
          {1, 3, 1.0},
          {1, 6, -1.0},
          {2, 4, 1.0},
          {2, 6, -1.0},
          {3, 5, 1.0},
          {3, 6, -1.0}},
         {6},
         {2, 3, 4, 5},
         {0.0, 0.0, 0.0, 0.0}},
    };
    const fem::SparseMatrix A = chain(n);
    fem::Vector b(n);
    for (int i = 0; i < n; ++i)
        b(i) = 1.0 + 0.3 * i - 0.05 * i * i;
    for (const Table& t : tables) {
        SCOPED_TRACE(t.what);
        const int m = static_cast<int>(t.secondary.size());
        MultiPointConstraints constraints(m, n);
        for (const Entry& e : t.B)
            constraints.Add(e.row, e.column, e.value);
        for (int p : t.primary)
            constraints.primary.Append(p);
        for (int s : t.secondary)
            constraints.secondary.Append(s);
        for (int r = 0; r < m; ++r)
            constraints.rhs(r) = t.g[static_cast<std::size_t>(r)];

        // The saddle-point system, densely.
        fem::DenseMatrix K(n + m, n + m);
        K = 0.0;
        fem::Vector kb(n + m);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j)
                K(i, j) = A(i, j);
            kb(i) = b(i);
        }
        for (const Entry& e : t.B) {
            K(n + e.row, e.column) += e.value;
            K(e.column, n + e.row) += e.value;
        }
        for (int r = 0; r < m; ++r)
            kb(n + r) = t.g[static_cast<std::size_t>(r)];
        fem::Vector exact(n + m);
        fem::DenseMatrixInverse(K).Mult(kb, exact);

        const ostrel::Numerics::MultiPointElimination elimination(A, b, constraints);
        const fem::SparseMatrix& Ar = elimination.reducedMatrix();
        ASSERT_EQ(Ar.Height(), n);
        fem::DenseMatrix R(n, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                R(i, j) = Ar(i, j);
        fem::Vector s(n), u;
        fem::DenseMatrixInverse(R).Mult(elimination.reducedRhs(), s);
        elimination.expand(s, u);
        ASSERT_EQ(u.Size(), n);
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(u(i), exact(i), 1e-12) << "dof " << i;
        for (int r = 0; r < m; ++r) {
            double Bu = 0.0;
            for (const Entry& e : t.B)
                if (e.row == r) Bu += e.value * u(e.column);
            EXPECT_NEAR(Bu, t.g[static_cast<std::size_t>(r)], 1e-12) << "row " << r;
        }
    }
}

} // namespace multi_point_elimination_test

/*
 * Checks a Schur complement operator against small dense-enough systems whose answer can be
 * computed independently. BorderedSystem assembles a field block bordered by auxiliary blocks, and
 * the operator built on it applies the field block minus the effect of the eliminated auxiliaries.
 * The tests compare one application with a hand formula, then condense, solve and recover a whole
 * system, and finally provoke the errors whose text errorOf returns. The operator is built from an
 * already filled system, so blocks must be set before it is constructed.
 */
#include "Numerics/Solvers/InPlaceSchurComplementOperator.hpp"

#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

// Converts only fem::ErrorException into text; another exception type escapes and fails the test.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const fem::ErrorException& e) {
        return e.what();
    }
    return "";
}

/// A field block of size n (SPD, 1-D Laplacian plus identity), auxiliary blocks of the given sizes,
/// each coupled to the field through a border C_k (n x m_k) with its transpose below and a diagonal
/// D_k; block (k, l) of the auxiliaries couples them when both are present.
struct BorderedSystem {
    int n;
    std::vector<int> auxiliary;
    // Declared before system, so it is destroyed after it and the raw pointers given to the
    // operator stay valid. The unique_ptr elements keep each address fixed while the vector grows.
    std::vector<std::unique_ptr<fem::SparseMatrix>> matrices;
    std::unique_ptr<BlockSystem> system;

    fem::SparseMatrix* keep(fem::SparseMatrix m) {
        matrices.push_back(std::make_unique<fem::SparseMatrix>(std::move(m)));
        return matrices.back().get();
    }

    BorderedSystem(int n_, std::vector<int> aux, double dScale = 1.0, bool auxiliaryCoupling = true)
        : n(n_), auxiliary(std::move(aux)) {
        fem::Array<int> offsets({0, n});
        std::vector<BlockInfo> info{{"field", n, BlockInfo::Field}};
        for (std::size_t k = 0; k < auxiliary.size(); ++k) {
            // Offsets are running sums: n = 20 with auxiliaries {2, 3} gives 0, 20, 22, 25.
            offsets.Append(offsets.Last() + auxiliary[k]);
            info.push_back({"border", auxiliary[k], BlockInfo::Auxiliary});
        }
        system = std::make_unique<BlockSystem>(offsets, info);
        fem::SparseMatrix A(n, n);
        for (int i = 0; i < n; ++i) {
            A.Add(i, i, 3.0);
            if (i > 0) A.Add(i, i - 1, -1.0);
            if (i + 1 < n) A.Add(i, i + 1, -1.0);
        }
        A.Finalize();
        system->getOperator().SetBlock(0, 0, keep(std::move(A)));
        for (std::size_t k = 0; k < auxiliary.size(); ++k) {
            const int m = auxiliary[k];
            fem::SparseMatrix Ck(n, m);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < m; ++j)
                    Ck.Add(i, j, std::sin(1.0 + i + 3.0 * j + 7.0 * static_cast<double>(k)));
            Ck.Finalize();
            // The transpose has to be taken before Ck is moved from below.
            fem::SparseMatrix* Ct =
                keep(fem::SparseMatrix(*std::unique_ptr<fem::SparseMatrix>(fem::Transpose(Ck))));
            const int b = static_cast<int>(k) + 1;
            system->getOperator().SetBlock(0, b, keep(std::move(Ck)));
            system->getOperator().SetBlock(b, 0, Ct);
            fem::SparseMatrix Dk(m, m);
            for (int j = 0; j < m; ++j)
                Dk.Add(j, j, dScale * (5.0 + j));
            Dk.Finalize();
            system->getOperator().SetBlock(b, b, keep(std::move(Dk)));
        }
        // With sizes {2, 3} the 0.5 lands at (0, 2) and (2, 0) of the concatenated D, which is
        // then no longer block diagonal.
        if (auxiliaryCoupling && auxiliary.size() == 2) {
            fem::SparseMatrix E(auxiliary[0], auxiliary[1]);
            E.Add(0, 0, 0.5);
            E.Finalize();
            fem::SparseMatrix* Et =
                keep(fem::SparseMatrix(*std::unique_ptr<fem::SparseMatrix>(fem::Transpose(E))));
            system->getOperator().SetBlock(1, 2, keep(std::move(E)));
            system->getOperator().SetBlock(2, 1, Et);
        }
    }
};

// The auxiliary row c·x + d z = 0 gives z = -(c·x)/d, and putting that into the field row yields A
// x - c (c·x)/d.
TEST(InPlaceSchurComplement, OneAuxiliaryUnknownGivesARankOneCorrection) {
    BorderedSystem s(6, {1});
    const InPlaceSchurComplementOperator S(*s.system);
    ASSERT_EQ(S.Height(), 6);
    fem::Vector x(6), y, Ax(6), c(6);
    for (int i = 0; i < 6; ++i)
        x(i) = 0.5 * i - 1.0;
    S.Mult(x, y);
    s.system->getOperator().GetBlock(0, 0).Mult(x, Ax);
    // The border has a single column, so multiplying it by 1 extracts c.
    fem::Vector unit{1.0};
    s.system->getOperator().GetBlock(0, 1).Mult(unit, c);
    // The constructor's dScale * (5 + j) with the default scale 1 and j = 0.
    const double d = 5.0;
    const double cx = c * x;
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(y(i), Ax(i) - c(i) * cx / d, 1e-14) << i;
}

// Condensing, solving with CG on S and recovering the auxiliaries solves the whole system, with two
// coupled auxiliary blocks concatenated into one dense D.
TEST(InPlaceSchurComplement, SolveRecoversTheWholeSystem) {
    for (const std::vector<int>& aux : {std::vector<int>{}, std::vector<int>{2}, std::vector<int>{2, 3}}) {
        // CG needs S positive definite. The eigenvalues of A exceed 1, and at scale 40 the pivots
        // start at 200, so a border column of 20 sines takes away at most about 20 / 200 = 0.1.
        BorderedSystem s(20, aux, 40.0);
        BlockSystem& system = *s.system;
        const InPlaceSchurComplementOperator S(system);
        fem::BlockVector& b = system.getRHS();
        for (int i = 0; i < b.Size(); ++i)
            b(i) = std::cos(0.7 * i);
        fem::BlockVector& x = system.getSolution();
        x = 0.0;
        fem::CGSolver cg;
        cg.SetOperator(S);
        cg.SetRelTol(1e-14);
        cg.SetMaxIter(500);
        S.solve(cg, x, b);
        fem::Vector r(b.Size());
        // The residual covers the auxiliary rows too, so a wrongly recovered auxiliary fails here
        // even if the field is right.
        system.getOperator().Mult(x, r);
        r -= b;
        EXPECT_LT(r.Norml2(), 1e-11 * b.Norml2()) << aux.size();
        EXPECT_EQ(S.getEliminatedSize(), aux.empty() ? 0 : (aux.size() == 1 ? 2 : 5));
    }
}

TEST(InPlaceSchurComplement, RefusesASingularAuxiliaryBlockAndAWrongSizedRightHandSide) {
    // Scale 0 makes every entry of D zero, and the error is expected from the constructor, before
    // any Mult.
    BorderedSystem singular(5, {2}, 0.0);
    EXPECT_NE(errorOf([&] { InPlaceSchurComplementOperator S(*singular.system); }).find("is singular"),
              std::string::npos);
    BorderedSystem s(5, {2});
    const InPlaceSchurComplementOperator S(*s.system);
    // One entry short of the field's 5.
    fem::Vector f(4);
    EXPECT_NE(errorOf([&] {
                  S.updateRHS(s.system->getRHS(), f);
              }).find("Verification failed: (f.Size() == p.Size()) is false:\n --> Size mismatch!"),
              std::string::npos);
    // The offsets give the block 3 rows while its description claims 4.
    EXPECT_NE(errorOf([&] {
                  BlockSystem(fem::Array<int>({0, 3}), {{"field", 4, 1}});
              }).find("has size 4"),
              std::string::npos);
}

} // namespace

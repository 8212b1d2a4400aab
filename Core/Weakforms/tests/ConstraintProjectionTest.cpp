/*
 * Checks how slave dofs are tied to masters, from building the pairs to solving with them. Pairs
 * are given by hand or found by make_dof_pairs on two matching faces; ConstraintProjection turns
 * them into a full projection P, which keeps the size n, and a compact one without slave columns.
 * Small cases compare each operation with dense matrices built entry by entry from the same pairs.
 * The last test runs the whole sequence on a periodic problem: eliminate fixed dofs, reduce matrix
 * and load, solve, lift, then recover the solution. The lift has to follow the solve, because the
 * reduced system says nothing useful about slave values.
 */
#include "Core/Weakforms/ConstraintProjection.hpp"

#include "Core/Mesh/Marker.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg_h1.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>

namespace {

using ostrel::ConstraintProjection;
using ostrel::DofPair;

// Entries are added, so the result does not depend on how the sparse rows are ordered, and places
// without an entry stay zero.
fem::DenseMatrix constraintProjectionDense(const fem::SparseMatrix& A) {
    fem::DenseMatrix D(A.Height(), A.Width());
    D = 0.0;
    for (int i = 0; i < A.Height(); ++i)
        for (int k = A.GetI()[i]; k < A.GetI()[i + 1]; ++k)
            D(i, A.GetJ()[k]) += A.GetData()[k];
    return D;
}

fem::DenseMatrix constraintProjectionDense(const fem::HypreParMatrix& A) {
    return constraintProjectionDense(*ostrel::toSparseMatrix(A));
}

// The ASSERT macros return from this helper at the first mismatch, so a wrong matrix reports one
// entry instead of all of them. The caller carries on with its next check. The bound is absolute.
void expectNear(const fem::DenseMatrix& a, const fem::DenseMatrix& b, const char* what) {
    ASSERT_EQ(a.Height(), b.Height()) << what;
    ASSERT_EQ(a.Width(), b.Width()) << what;
    for (int i = 0; i < a.Height(); ++i)
        for (int j = 0; j < a.Width(); ++j)
            ASSERT_NEAR(a(i, j), b(i, j), 1e-12) << what << " at (" << i << ", " << j << ")";
}

/// An H1 space of n = 9 true dofs (a 2 x 2 square of order 1).
struct SmallSpace {
    // The order of these members matters: the space holds pointers to the mesh and the collection,
    // so both must be built before it and destroyed after it.
    fem::Mesh mesh = fem::Mesh::MakeCartesian2D(2, 2, fem::Element::QUADRILATERAL);
    fem::H1_FECollection fec{1, 2};
    fem::FiniteElementSpace fes{&mesh, &fec};
};

// Every pair is checked: a slave out of range before the master, then the master, then chains;
// a refused list builds nothing.
TEST(ConstraintProjection, RefusesPairsOutOfRangeAndChains) {
    // A pair lists master, slave, coefficient, and valid indices are 0 to 8. In {-4, 9} both are
    // out of range and the slave is reported. In {1, 2}, {9, 3} the first pair is fine, so the
    // check must reach the second. A dof paired with itself, {4, 4}, counts as a chain.
    SmallSpace s;
    struct Case {
        std::vector<DofPair> pairs;
        std::string message;
    };
    const std::string slave = "ConstraintProjection: slave_tdof out of range";
    const std::string master =
        "ConstraintProjection: master_tdof out of range (off-rank masters not yet supported)";
    const std::string chain = "ConstraintProjection: master_tdof appears as slave (chain not allowed)";
    for (const Case& c : std::vector<Case>{{{{0, -1, 1.0}}, slave},
                                           {{{-4, 9, 1.0}}, slave},
                                           {{{1, 2, 1.0}, {9, 3, 1.0}}, master},
                                           {{{-1, 3, 1.0}}, master},
                                           {{{1, 2, 1.0}, {2, 5, 1.0}}, chain},
                                           {{{4, 4, 1.0}}, chain}}) {
        try {
            ConstraintProjection p(c.pairs, s.fes);
            ADD_FAILURE() << "accepted, expected " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The projection P and its compact form against constraintProjectionDense references: P^T A P, P^T b, P x,
// the compact operations, and the identity when there are no pairs.
TEST(ConstraintProjection, OperationsMatchTheDenseProjection) {
    SmallSpace s;
    const int n = s.fes.GetTrueVSize();
    fem::BilinearForm a(&s.fes);
    a.AddDomainIntegrator(new fem::DiffusionIntegrator());
    a.AddDomainIntegrator(new fem::MassIntegrator());
    a.Assemble();
    a.Finalize();
    const fem::HypreParMatrix A(a.SpMat());
    const fem::DenseMatrix Ad = constraintProjectionDense(A);

    // Slaves 2 (two terms from the same master add up), 5 and 8; masters 0, 1, 3.
    const std::vector<DofPair> pairs = {{0, 2, 0.5}, {1, 5, -1.0}, {0, 2, 0.25}, {3, 8, 2.0}, {1, 8, 1.0}};
    // The first pass has no pairs, so P must be the identity of size 9. The second has three
    // slaves and a compact size of 6.
    for (const bool none : {true, false}) {
        const ConstraintProjection p(none ? std::vector<DofPair>{} : pairs, s.fes);
        const int m = none ? n : n - 3;
        ASSERT_EQ(p.getCompactSize(), m);
        fem::DenseMatrix P(n, n), Pc(n, m);
        P = 0.0;
        Pc = 0.0;
        // Dofs that are not slaves are numbered consecutively and slaves get -1. With slaves 2, 5
        // and 8 the map reads 0, 1, -1, 2, 3, -1, 4, 5, -1.
        for (int i = 0, c = 0; i < n; ++i) {
            const bool isSlave = !none && (i == 2 || i == 5 || i == 8);
            EXPECT_EQ(p.getCompactMap()[i], isSlave ? -1 : c);
            if (!isSlave) {
                P(i, i) = 1.0;
                Pc(i, c++) = 1.0;
            }
        }
        if (!none)
            for (const DofPair& q : pairs) {
                P(q.slave_tdof, q.master_tdof) += q.coefficient;
                Pc(q.slave_tdof, p.getCompactMap()[q.master_tdof]) += q.coefficient;
            }
        expectNear(constraintProjectionDense(p.getProjection()), P, "P");
        expectNear(constraintProjectionDense(p.getCompactProlongation()), Pc, "Pc");

        // The column of a slave in P is zero, so its row and column in P^T A P vanish and the
        // matrix would be singular. The reference therefore carries the unit diagonal that reduce
        // puts there.
        fem::DenseMatrix PtAP(n, n), AP(n, n), PctAPc(m, m), APc(n, m);
        fem::Mult(Ad, P, AP);
        fem::MultAtB(P, AP, PtAP);
        if (!none)
            for (const int slave : {2, 5, 8})
                PtAP(slave, slave) = 1.0; // the empty slave rows get a unit diagonal
        std::unique_ptr<fem::HypreParMatrix> R(p.reduce(A));
        expectNear(constraintProjectionDense(*R), PtAP, "reduce");
        // Pc has no slave columns, so this product has no empty rows and needs no added diagonal.
        fem::Mult(Ad, Pc, APc);
        fem::MultAtB(Pc, APc, PctAPc);
        std::unique_ptr<fem::HypreParMatrix> Rc(p.reduceCompact(A));
        expectNear(constraintProjectionDense(*Rc), PctAPc, "reduceCompact");

        // Restriction moves each slave's load to its masters. Here expected(0) = b(0) + 0.75 b(2),
        // expected(1) = b(1) - b(5) + b(8), and the slave entries become zero.
        fem::HypreParVector b(n), r(n), rc(m);
        b.Randomize(3);
        p.restrict(b, r);
        p.restrictCompact(b, rc);
        fem::Vector expected(n), expectedCompact(m);
        P.MultTranspose(b, expected);
        Pc.MultTranspose(b, expectedCompact);
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(r(i), expected(i), 1e-14) << "restrict " << i;
        for (int i = 0; i < m; ++i)
            EXPECT_NEAR(rc(i), expectedCompact(i), 1e-14) << "restrictCompact " << i;

        // The lift works in place, hence the copy of x. Slave values are overwritten from their
        // masters, for example y(2) = 0.75 x(0) and y(8) = 2 x(3) + x(1); what x held at the
        // slaves has no effect.
        fem::Vector x(n), lifted(n);
        x.Randomize(5);
        P.Mult(x, lifted);
        fem::Vector y(x);
        p.lift(y);
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(y(i), lifted(i), 1e-14) << "lift " << i;

        // Both vectors start empty and are sized by the calls. Packing drops the slave values and
        // lifting computes them again, so the round trip yields P x and not x itself.
        fem::Vector compact, full;
        p.packCompact(x, compact);
        ASSERT_EQ(compact.Size(), m);
        p.liftCompact(compact, full);
        ASSERT_EQ(full.Size(), n);
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(full(i), lifted(i), 1e-14) << "liftCompact " << i; // non-slaves kept, slaves set
    }

    // Vectors of the wrong length must be refused: one entry too many for lift and packCompact,
    // one too few in the output of restrict.
    const ConstraintProjection p(pairs, s.fes);
    fem::Vector wrong(n + 1), compact;
    EXPECT_THROW(p.lift(wrong), std::invalid_argument);
    EXPECT_THROW(p.packCompact(wrong, compact), std::invalid_argument);
    fem::HypreParVector b(n), out(n - 1);
    EXPECT_THROW(p.restrict(b, out), std::invalid_argument);
}

// Sets the x component of the translation alone; the rest of the transform keeps its default.
ostrel::Types::RigidTransform shiftX(double dx) {
    ostrel::Types::RigidTransform t;
    t.translation(0) = dx;
    return t;
}

// The pairs tie each dof of the face x = 1 to its image on x = 0 (the smaller index is the master,
// a dof never pairs with itself); bad interfaces are refused with their counts.
TEST(MakeDofPairs, TiesTheDofsOfMatchingFaces) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 3, 2, fem::Element::TETRAHEDRON);
    fem::H1_FECollection fec(2, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    // In the generated box boundary attribute 5 is the face x = 0 and 3 is x = 1. The shift of -1
    // carries the second marker's face onto the first.
    const Marker left(Where::Boundary, {5}), right(Where::Boundary, {3});
    const auto pairs = ostrel::make_dof_pairs(fes, left, right, shiftX(-1.0));
    // Node positions of the dofs: every pair joins two nodes one unit apart in x.
    fem::GridFunction X(&fes), Y(&fes), Z(&fes);
    // Interpolating the coordinates into the nodal space gives, at each dof index, the position of
    // its node, edge midpoints of order 2 included.
    fem::FunctionCoefficient cx([](const fem::Vector& p) { return p(0); });
    fem::FunctionCoefficient cy([](const fem::Vector& p) { return p(1); });
    fem::FunctionCoefficient cz([](const fem::Vector& p) { return p(2); });
    X.ProjectCoefficient(cx);
    Y.ProjectCoefficient(cy);
    Z.ProjectCoefficient(cz);
    // (2 y-elements x 2 + 1) x (3 x 2 + 1) nodes on each face.
    ASSERT_EQ(pairs.size(), 5u * 7u);
    for (const DofPair& p : pairs) {
        EXPECT_LT(p.master_tdof, p.slave_tdof);
        EXPECT_EQ(p.coefficient, 1.0);
        // The absolute value is needed because the master is the dof with the smaller index, which
        // may lie on either face.
        EXPECT_NEAR(std::abs(X(p.slave_tdof) - X(p.master_tdof)), 1.0, 1e-12);
        EXPECT_NEAR(Y(p.slave_tdof), Y(p.master_tdof), 1e-12);
        EXPECT_NEAR(Z(p.slave_tdof), Z(p.master_tdof), 1e-12);
    }
    EXPECT_NO_THROW(ConstraintProjection(pairs, fes));

    // Only the start of the message is compared: rfind with position 0 finds the text at the front
    // or not at all.
    auto expectRefused = [&](const Marker& m0, const Marker& m1, double dx, const std::string& start) {
        try {
            ostrel::make_dof_pairs(fes, m0, m1, shiftX(dx));
            ADD_FAILURE() << "accepted: " << start;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(start, 0), 0u) << e.what();
        }
    };
    // The face y = 0 has 3 x 3 = 9 vertices while x = 0 has 4 x 3 = 12, so the counts disagree. In
    // the next case the counts agree, with 3 x 2 rectangles cut into 12 triangles per side, but a
    // shift of +1 moves x = 1 to x = 2 and nothing matches.
    const Marker front(Where::Boundary, {2});
    expectRefused(left, front, -1.0,
                  "make_dof_pairs: vertex counts disagree across the matching interface (marker0 has 12, "
                  "marker1 has 9;");
    expectRefused(left, right, 1.0,
                  "make_dof_pairs: the matching iterator found 0 face pairs globally but each side has 12 ");
}

// -Delta u + u = f on the unit square, periodic in x through the pairs of the faces x = 0 and x = 1
// and fixed on y = 0 and y = 1: the reduced system solved by AMG-preconditioned conjugate gradients
// converges at rate p + 1, and every slave equals its master exactly.
TEST(ConstraintProjection, PeriodicPoissonKeepsItsRates) {
    auto exact = [](const fem::Vector& p) { return std::cos(2.0 * M_PI * p(0)) * std::sin(M_PI * p(1)); };
    // For this u, -Delta u = (4 pi^2 + pi^2) u, and the mass term adds u once more, which gives
    // the factor 5 pi^2 + 1.
    auto source = [&](const fem::Vector& p) { return (5.0 * M_PI * M_PI + 1.0) * exact(p); };
    for (int order = 1; order <= 2; ++order) {
        std::vector<double> errors;
        for (int n : {4, 8, 16}) {
            fem::Mesh mesh = fem::Mesh::MakeCartesian2D(n, n, fem::Element::TRIANGLE);
            fem::H1_FECollection fec(order, 2);
            fem::FiniteElementSpace fes(&mesh, &fec);
            fem::Array<int> fixed(mesh.bdr_attributes.Max()), ess;
            fixed = 1;
            fixed[1] = fixed[3] = 0; // x = 1 (2) and x = 0 (4) are periodic
            fes.GetEssentialTrueDofs(fixed, ess);
            fem::FunctionCoefficient u(exact), f(source);
            fem::BilinearForm a(&fes);
            a.AddDomainIntegrator(new fem::DiffusionIntegrator());
            a.AddDomainIntegrator(new fem::MassIntegrator());
            a.Assemble();
            a.Finalize();
            fem::LinearForm b(&fes);
            b.AddDomainIntegrator(new fem::DomainLFIntegrator(f));
            b.Assemble();
            fem::GridFunction x(&fes);
            x = 0.0;
            x.ProjectBdrCoefficient(u, fixed);
            fem::SparseMatrix As;
            fem::Vector X, B;
            // Fixed dofs are eliminated before the projection. The corners are both fixed and
            // paired: with diagonals d1 and d2 and the common value v, their reduced row reads (d1
            // + d2) x = (d1 + d2) v, so the boundary value survives.
            a.FormLinearSystem(ess, x, b, As, X, B);

            const ConstraintProjection projection(ostrel::make_dof_pairs(fes, Marker(Where::Boundary, {4}),
                                                                         Marker(Where::Boundary, {2}),
                                                                         shiftX(-1.0)),
                                                  fes);
            // One vertical side carries order * n + 1 nodes, for example 9 for order 2 and n = 4.
            ASSERT_EQ(projection.getPairs().size(), static_cast<std::size_t>(order * n + 1));
            const fem::HypreParMatrix A(As);
            std::unique_ptr<fem::HypreParMatrix> R(projection.reduce(A));
            fem::HypreParVector HB(B.Size()), r(B.Size()), HX(X.Size());
            HB = B;
            HX = X;
            projection.restrict(HB, r);
            auto amg = ostrel::makeBoomerAmg(*R, 0);
            fem::HyprePCG pcg(*R);
            pcg.SetTol(1e-12);
            pcg.SetMaxIter(200);
            pcg.SetPreconditioner(*amg);
            // In the reduced system each slave row is a unit diagonal with a zero load, so the
            // solver leaves no meaningful value there. The lift fills it in, and with coefficient
            // 1 the copy is exact, which is why the check below uses no tolerance.
            pcg.Mult(r, HX);
            projection.lift(HX);
            for (const DofPair& p : projection.getPairs())
                ASSERT_EQ(HX(p.slave_tdof), p.coefficient * HX(p.master_tdof));
            X = HX;
            a.RecoverFEMSolution(X, b, x);
            errors.push_back(x.ComputeL2Error(u));
        }
        // From n = 8 to 16 the mesh width halves, so an error of order p + 1 shrinks by 2^(p + 1):
        // a factor of 4 gives rate 2 for order 1, a factor of 8 gives rate 3 for order 2. The
        // error at n = 4 is only printed.
        const double rate = std::log2(errors[1] / errors[2]);
        EXPECT_GT(rate, order + 1 - 0.2)
            << "order " << order << ": " << errors[0] << ' ' << errors[1] << ' ' << errors[2];
    }
}

} // namespace

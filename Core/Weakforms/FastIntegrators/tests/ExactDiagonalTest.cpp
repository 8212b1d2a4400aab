/*
 * Checks the diagonal and the selected off-diagonal couplings taken from a finalised ceed operator
 * against the sparse matrix that fem assembles for the same space, rule and integrators. Each case
 * builds a mesh, a space and one sub-operator, adds it to an operator, finalises that, and then
 * queries it. Couplings come back as a list of row, column and value, which is summed per pair
 * before the comparison. A second test covers an operator without sub-operators and the messages
 * for a diagonal or mask of the wrong size.
 */
#include "Core/Weakforms/FastIntegrators/Assemble.hpp"
#include "Core/Weakforms/FastIntegrators/tests/CeedTestParts.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/general/error.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace ceed_test;

class CeedExactDiagonal : public CeedFixture {};

// The exact diagonal and the requested couplings equal the entries of fem's assembled matrix, on
// the banded path (one restriction for both sides) and on the triplet path (two restriction
// objects), for standard, oriented and curl-oriented restrictions.
TEST_F(CeedExactDiagonal, DiagonalAndCouplingsEqualTheAssembledMatrix) {
    struct Case {
        fem::Element::Type type;
        bool nd;
        int p;
    };
    // H1 dofs carry no orientation. First-order ND tetrahedra have edge dofs only, which differ
    // between neighbours by a sign, while from p = 2 on their face dofs are also mixed in pairs.
    // ND hexahedra need signs only.
    const Case cases[] = {{fem::Element::TETRAHEDRON, false, 2}, {fem::Element::HEXAHEDRON, false, 2},
                          {fem::Element::TETRAHEDRON, true, 1},  {fem::Element::TETRAHEDRON, true, 2},
                          {fem::Element::TETRAHEDRON, true, 3},  {fem::Element::HEXAHEDRON, true, 2}};
    for (const Case& tc : cases) {
        for (bool banded : {true, false}) {
            SCOPED_TRACE(std::string(tc.nd ? "ND" : "H1") + " p" + std::to_string(tc.p) +
                         (tc.type == fem::Element::HEXAHEDRON ? " hex" : " tet") +
                         (banded ? " banded" : " triplets"));
            fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 1, 2, tc.type, 1.0, 0.8, 1.2);
            std::unique_ptr<fem::FiniteElementCollection> fec;
            if (tc.nd)
                fec = std::make_unique<fem::ND_FECollection>(tc.p, 3);
            else
                fec = std::make_unique<fem::H1_FECollection>(tc.p, 3);
            fem::FiniteElementSpace fes(&mesh, fec.get());
            fem::IntegrationRules rules;
            // Both sides integrate with this one rule, so they agree to rounding whether or not
            // the rule is exact for the integrand.
            const fem::IntegrationRule& ir = rules.Get(mesh.GetElementGeometry(0), 2 * tc.p + 1);
            Part part(c, fes, ir);
            CeedElemRestriction test_restr = part.restr;
            // In the banded case test_restr is the very handle that part owns. Otherwise it is
            // reset to null first and receives a second restriction over all elements, equal in
            // content but a distinct object.
            if (!banded) {
                std::vector<int> all(mesh.GetNE());
                std::iota(all.begin(), all.end(), 0);
                test_restr = nullptr;
                ceed::initRestriction(fes, all, false, c, &test_restr);
            }
            const int n = fes.GetVSize();
            ceed::CeedOp op(n, n, c);
            CeedOperator sub = nullptr;
            ceed::assembleCeedOperator(describe(tc.nd, false), nullptr, 0, c, part.restr, test_restr,
                                       part.basis, part.basis, part.geom, part.geom_restr, &sub);
            // Only the handle made above is released here; in the banded case it belongs to part.
            // The sub-operator stays usable, since libCEED objects count their references.
            if (!banded) CeedElemRestrictionDestroy(&test_restr);
            op.addSubOperator(sub);
            op.finalize();

            fem::BilinearForm a(&fes);
            // The reference form must hold the same terms as the operator: mass plus curl-curl for
            // ND, mass plus diffusion for H1, each with a unit coefficient.
            if (tc.nd) {
                a.AddDomainIntegrator(new fem::VectorFEMassIntegrator(&ir));
                a.AddDomainIntegrator(new fem::CurlCurlIntegrator(&ir));
            } else {
                a.AddDomainIntegrator(new fem::MassIntegrator(&ir));
                a.AddDomainIntegrator(new fem::DiffusionIntegrator(&ir));
            }
            a.Assemble();
            a.Finalize();
            const fem::SparseMatrix& A = a.SpMat();

            // Every third dof takes part; pairs are kept when the row is below the column.
            std::vector<bool> mask(n);
            // The test g % 3 != 1 leaves out dofs 1, 4, 7 and so on, and keeps 0, 2, 3, 5, 6. A
            // pair needs both of its dofs kept.
            for (int g = 0; g < n; ++g)
                mask[g] = g % 3 != 1;
            ceed::CouplingRequest request{&mask, [](int g, int h) { return g < h; }};
            std::vector<ceed::CoupledEntry> coupled;
            fem::Vector diag(n), ref(n);
            diag = 1.0; // the diagonal is added
            ceed::ceedOperatorAddExactDiagonal(op, diag, &request, &coupled);
            // After these three lines ref holds A(i, i) + 1 − diag(i). That is zero only if the
            // call added to the ones already in diag; overwriting them would leave an error of 1.
            A.GetDiag(ref);
            ref += 1.0;
            ref -= diag;
            // The largest matrix entry turns the bounds below into relative ones.
            double scale = 0.0;
            for (int k = 0; k < A.NumNonZeroElems(); ++k)
                scale = std::max(scale, std::abs(A.GetData()[k]));
            EXPECT_LE(ref.Normlinf(), 1e-13 * scale);

            // The same pair may be listed more than once, so its values are added up before they
            // are compared with the assembled entry.
            std::map<std::pair<int, int>, double> sums;
            for (const auto& entry : coupled) {
                ASSERT_TRUE(mask[entry.row] && mask[entry.col] && entry.row < entry.col);
                sums[{entry.row, entry.col}] += entry.value;
            }
            // Equal counts rule out surplus pairs, and the value check catches absent ones: a pair
            // that was not returned counts as 0.0, so its error is the whole matrix entry.
            std::size_t expected_pairs = 0;
            double worst = 0.0;
            for (int g = 0; g < n; ++g)
                for (int k = A.GetI()[g]; k < A.GetI()[g + 1]; ++k) {
                    const int h = A.GetJ()[k];
                    if (!(mask[g] && mask[h] && g < h)) continue;
                    ++expected_pairs;
                    const auto it = sums.find({g, h});
                    worst = std::max(worst, std::abs((it == sums.end() ? 0.0 : it->second) - A.GetData()[k]));
                }
            EXPECT_EQ(sums.size(), expected_pairs);
            EXPECT_LE(worst, 1e-13 * scale);
        }
    }
}

TEST_F(CeedExactDiagonal, EmptyOperatorAndMisuse) {
    ceed::CeedOp empty(4, 4, c);
    // Finalising without a sub-operator is allowed. Such an operator acts as zero, so the diagonal
    // keeps its 2.0 in every entry.
    empty.finalize();
    fem::Vector diag(4), shorter(3);
    diag = 2.0;
    ceed::ceedOperatorAddExactDiagonal(empty, diag);
    EXPECT_EQ(diag.Min(), 2.0);
    EXPECT_EQ(diag.Max(), 2.0);
    const std::string size_msg = errorOf([&] { ceed::ceedOperatorAddExactDiagonal(empty, shorter); });
    EXPECT_NE(
        size_msg.find("(diag.Size() == op.Height()) is false:\n --> ceedOperatorAddExactDiagonal: diag size "
                      "mismatches operator height"),
        std::string::npos)
        << size_msg;

    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::TETRAHEDRON);
    fem::H1_FECollection fec(1, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    fem::IntegrationRules rules;
    // A first-order H1 space on one box has a dof at each of the 8 corners, which is the 8 in the
    // message expected below.
    Part part(c, fes, rules.Get(fem::Geometry::TETRAHEDRON, 3));
    ceed::CeedOp op(fes.GetVSize(), fes.GetVSize(), c);
    CeedOperator sub = nullptr;
    ceed::assembleCeedOperator(describe(false, false), nullptr, 0, c, part.restr, part.restr, part.basis,
                               part.basis, part.geom, part.geom_restr, &sub);
    op.addSubOperator(sub);
    op.finalize();
    std::vector<bool> mask(2, true); // too short for the operator's dofs
    ceed::CouplingRequest request{&mask, [](int, int) { return true; }};
    std::vector<ceed::CoupledEntry> coupled;
    fem::Vector d(fes.GetVSize());
    d = 0.0;
    const std::string mask_msg =
        errorOf([&] { ceed::ceedOperatorAddExactDiagonal(op, d, &request, &coupled); });
    EXPECT_NE(mask_msg.find("the coupling mask has 2 entries but the operator has 8 local dofs"),
              std::string::npos)
        << mask_msg;
    // The refusal comes before anything is added, so the caller's diagonal is left as it was.
    EXPECT_EQ(d.Normlinf(), 0.0);
}

} // namespace

// ND and RT spaces on non-conforming meshes: tangential (ND) and normal (RT) continuity of P·X across
// hanging faces, R·P = I, exact transfer of fields of the space across non-conforming refinement; L2
// spaces keep true dofs = vdofs.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsesmoothers.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"
#include "Fem/tests/ncmesh/nc_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

namespace fem::test {
namespace test_nc_vector {

// Each test file has its own namespace, so this helper can share its name with those of other
// tests without clashing at link time. The number of draws depends on the element count, so
// results repeat only for the same seed and mesh.
void RefineRandomly(Mesh& mesh, std::mt19937& rng, int nc_limit) {
    Array<int> list;
    for (int e = 0; e < mesh.GetNE(); e++)
        if (rng() % 3 == 0) list.Append(e);
    // Guarantees that each call refines something, even on a box with very few elements.
    if (list.Size() == 0) list.Append(int(rng() % mesh.GetNE()));
    mesh.GeneralRefinement(list, 1, nc_limit);
}

// The caller owns the collection and must keep it alive as long as the space built on it. A family
// name other than ND or RT gives an L2 collection.
std::unique_ptr<FiniteElementCollection> MakeCollection(const std::string& family, int p, int dim) {
    if (family == "ND") return std::make_unique<ND_FECollection>(p, dim);
    // RT is created with p - 1, so that p = 1 means the lowest order for ND and RT alike and the
    // two families can share one case table.
    if (family == "RT") return std::make_unique<RT_FECollection>(p - 1, dim);
    return std::make_unique<L2_FECollection>(p, dim);
}

// Largest jump of the tangential (ND) or normal (RT) part of a vector field across hanging faces.
double HangingJump(Mesh& mesh, const GridFunction& u, bool normal_part) {
    // Without a hanging face the result stays 0, so a small value says something only together
    // with a check that the mesh has constraints.
    double worst = 0.0;
    const int sdim = mesh.SpaceDimension();
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        if (!mesh.GetFaceInformation(f).IsNonconformingFine()) continue;
        FaceElementTransformations& FT = *mesh.GetFaceElementTransformations(f);
        const IntegrationRule& ir = IntRules.Get(mesh.GetFaceGeometry(f), 6);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            // The integration point has to be set first, because the Jacobian used for the normal
            // is evaluated at the current point.
            FT.SetIntPoint(&ip);
            Vector n(sdim);
            // The vector from CalcOrtho is normal to the face but scales with its size, so it is
            // normalised. Its sign does not matter: the normal part is taken in absolute value and
            // the tangential part is unchanged when n flips.
            CalcOrtho(FT.Jacobian(), n);
            n /= n.Norml2();
            IntegrationPoint p1, p2;
            FT.Loc1.Transform(ip, p1);
            FT.Loc2.Transform(ip, p2);
            Vector v1, v2;
            u.GetVectorValue(FT.Elem1No, p1, v1);
            u.GetVectorValue(FT.Elem2No, p2, v2);
            // From here v1 holds the jump, not the value on the fine side.
            v1 -= v2;
            const double vn = v1 * n;
            if (normal_part) {
                worst = std::max(worst, std::abs(vn));
            } else {
                // Removing the normal part leaves the tangential one. For a jump of (3, 4) and n =
                // (1, 0), vn is 3 and the rest is (0, 4), so ND reports 4 where RT would report 3.
                v1.Add(-vn, n);
                worst = std::max(worst, v1.Norml2());
            }
        }
    }
    return worst;
}

// Least-squares slope of -log(error) against level times log 2, assuming the cell size halves from
// one entry to the next. The initial size only shifts the line. Errors 0.08 and 0.02 give log 4 /
// log 2 = 2. It needs at least two entries, or the denominator is 0, and all errors must be
// positive.
double ObservedRate(const std::vector<double>& err) {
    const int n = int(err.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < n; i++) {
        const double x = i * std::log(2.0), y = -std::log(err[i]);
        sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}


TEST(NCVectorSpaces, ProlongedFieldsKeepTheirTraceAcrossHangingFaces) {
    struct Case {
        const char* family;
        Geometry::Type g;
        int n, p;
    };
    // In the CUBE cases with n = 1 the box is one element, so the first round refines it whole and
    // the later rounds create the hanging faces.
    const Case cases[] = {{"ND", Geometry::SQUARE, 3, 1},      {"ND", Geometry::SQUARE, 2, 3},
                          {"ND", Geometry::TRIANGLE, 2, 2},    {"ND", Geometry::CUBE, 2, 1},
                          {"ND", Geometry::CUBE, 1, 2},        {"RT", Geometry::SQUARE, 3, 1},
                          {"RT", Geometry::SQUARE, 2, 3},      {"RT", Geometry::TRIANGLE, 2, 2},
                          {"RT", Geometry::CUBE, 2, 1},        {"RT", Geometry::CUBE, 1, 2},
                          {"ND", Geometry::TETRAHEDRON, 1, 1}, {"RT", Geometry::TETRAHEDRON, 1, 1},
                          {"ND", Geometry::TETRAHEDRON, 1, 2}, {"ND", Geometry::TETRAHEDRON, 1, 3},
                          {"RT", Geometry::TETRAHEDRON, 1, 2}};
    for (const Case& c : cases)
        for (int nc_limit : {0, 1}) {
            // The seed depends on the order and the limit: p = 1 gives 4 without a limit and 9
            // with nc_limit 1. The same number shapes the box, the refinement and the true-dof
            // vector, which makes a failure repeatable from its message.
            const unsigned seed = unsigned(3 + c.p + 5 * nc_limit);
            auto mesh = MakeBox(c.g, {c.n, seed, 0.05});
            std::mt19937 rng(seed);
            for (int round = 0; round < 3; round++)
                RefineRandomly(*mesh, rng, nc_limit);
            // Declared before the space, so it is destroyed after it; the space is handed only a
            // raw pointer.
            auto fec = MakeCollection(c.family, c.p, mesh->Dimension());
            FiniteElementSpace fes(mesh.get(), fec.get());
            const std::string what = std::string(c.family) + " p" + std::to_string(c.p) + " on " +
                                     Geometry::Name[c.g] + ", nc_limit " + std::to_string(nc_limit);
            const SparseMatrix* P = fes.GetConformingProlongation();
            const SparseMatrix* R = fes.GetConformingRestriction();
            ASSERT_TRUE(P && R) << what;
            // This also proves that the mesh has constrained dofs, without which the continuity
            // check below would pass on nothing.
            ASSERT_LT(fes.GetTrueVSize(), fes.GetVSize()) << what;
            std::unique_ptr<SparseMatrix> RP(fem::Mult(*R, *P));
            // Exact equality is required: each true dof is one of the vdofs and passes through P
            // unchanged. Interpolation weights belong only in rows of constrained vdofs, which R
            // does not pick.
            for (int i = 0; i < RP->Height(); i++)
                for (int k = 0; k < RP->RowSize(i); k++)
                    ASSERT_EQ(RP->GetRowEntries(i)[k], i == RP->GetRowColumns(i)[k] ? 1.0 : 0.0) << what;
            Vector X(fes.GetTrueVSize());
            X.Randomize(int(seed));
            GridFunction u(&fes);
            u.SetFromTrueDofs(X);
            // Each family is held only to the part of the trace it shares between elements. The
            // normal part of an ND field and the tangential part of an RT field may jump freely.
            const bool normal = std::string(c.family) == "RT";
            EXPECT_LE(HangingJump(*mesh, u, normal), 1e-12) << what;
            // The free vdofs alone do not make a field with that trace.
            for (int i = 0; i < u.Size(); i++)
                u(i) = std::sin(1.0 + 3.0 * i);
            // A control for the measurement itself: vdofs filled without regard to the constraints
            // must give a visible jump, so the tiny value above comes from P and not from a
            // function that sees no faces.
            EXPECT_GT(HangingJump(*mesh, u, normal), 1e-3) << what;
        }
}

// A vector field the space holds (degree p - 1 for ND and RT of order p) is transferred exactly
// across non-conforming refinement, and discontinuous spaces need no true-dof map.
TEST(NCVectorSpaces, TransferOfFieldsOfTheSpaceIsExact) {
    struct Case {
        const char* family;
        Geometry::Type g;
        int p, n; // order, cells per direction of the box
    };
    // The L2 family appears only on CUBE, which the scalar field below relies on when it reads a
    // third coordinate.
    const Case cases[] = {{"ND", Geometry::SQUARE, 2, 2},      {"ND", Geometry::CUBE, 2, 2},
                          {"RT", Geometry::SQUARE, 2, 2},      {"RT", Geometry::CUBE, 1, 2},
                          {"ND", Geometry::TRIANGLE, 2, 2},    {"L2", Geometry::CUBE, 2, 2},
                          {"ND", Geometry::TETRAHEDRON, 2, 1}, {"ND", Geometry::TETRAHEDRON, 3, 1},
                          {"RT", Geometry::TETRAHEDRON, 2, 1}};
    for (const Case& c : cases)
        for (int nc_limit : {0, 1}) {
            auto mesh = MakeBox(c.g, {c.n, 4, 0.0});
            // ND and RT of order p contain all vector polynomials of degree p - 1 but not all of
            // degree p, while L2 of order p contains all scalar ones of degree p. A higher degree
            // would leave an interpolation error and break the exact comparison.
            const int dim = mesh->Dimension(), deg = std::string(c.family) == "L2" ? c.p : c.p - 1;
            auto fec = MakeCollection(c.family, c.p, dim);
            FiniteElementSpace fes(mesh.get(), fec.get());
            const bool vector = std::string(c.family) != "L2";
            // Each component mixes its own coordinate with the next one, wrapping round at the
            // last. For RT on CUBE with p = 1 the degree is 0, both powers are 1, and the field is
            // the constant 0.7 + d.
            VectorFunctionCoefficient vf(dim, [dim, deg](const Vector& x, Vector& v) {
                v.SetSize(dim);
                for (int d = 0; d < dim; d++)
                    v(d) = 0.2 + d + std::pow(x((d + 1) % dim) - 0.3, deg) - 0.5 * std::pow(x(d), deg);
            });
            // Built for every case but evaluated only for L2. It reads x(2), so it needs points
            // with three coordinates.
            FunctionCoefficient sf(
                [deg](const Vector& x) { return 0.4 + std::pow(x(0) + 2.0 * x(1) - x(2), deg); });
            GridFunction u(&fes);
            // The dofs are set from the formula only here, on the initial mesh; after that u
            // changes through Update alone, and three rounds of transfer have to stay exact
            // together.
            vector ? u.ProjectCoefficient(vf) : u.ProjectCoefficient(sf);
            std::mt19937 rng(21 + nc_limit);
            for (int round = 0; round < 3; round++) {
                RefineRandomly(*mesh, rng, nc_limit);
                // Space first, then field: u.Update() needs a space that already knows the refined
                // mesh. Both calls belong to each round, before the mesh is refined again.
                fes.Update();
                u.Update();
                GridFunction ref(&fes);
                vector ? ref.ProjectCoefficient(vf) : ref.ProjectCoefficient(sf);
                double worst = 0.0;
                // Comparing dofs is stricter than comparing point values: it also fails if a dof
                // of a new edge or face was transferred with the wrong sign or in the wrong order.
                for (int i = 0; i < u.Size(); i++)
                    worst = std::max(worst, std::abs(u(i) - ref(i)));
                const std::string what = std::string(c.family) + " on " + Geometry::Name[c.g] +
                                         ", nc_limit " + std::to_string(nc_limit) + ", round " +
                                         std::to_string(round);
                EXPECT_LE(worst, 1e-12) << what;
                if (vector) {
                    // Equal dofs on their own do not show that the field fits together across the
                    // new hanging faces, so the trace is measured too.
                    EXPECT_LE(HangingJump(*mesh, u, std::string(c.family) == "RT"), 1e-12) << what;
                    EXPECT_LT(fes.GetTrueVSize(), fes.GetVSize()) << what;
                } else {
                    // An L2 dof belongs to a single element and is tied to no neighbour, so
                    // hanging faces impose nothing. The null prolongation stands for the identity,
                    // and code using it has to accept that.
                    EXPECT_EQ(fes.GetConformingProlongation(), nullptr) << what;
                    EXPECT_EQ(fes.GetTrueVSize(), fes.GetVSize()) << what;
                }
            }
        }
}

// curl curl E + E = f for E = (sin y, sin x) in 2-D and (sin y, sin z, sin x) in 3-D (curl curl E = E),
// tangential data on the whole boundary, on meshes with two levels of hanging faces: the L2 error of
// the Nedelec solution of order p falls at the rate of the same meshes without hanging faces (at
// least h^p; uniform cells superconverge). On tetrahedra of order p >= 2 the face dofs of the two sides
// are laid in different frames across every hanging face.
struct CurlCurlCase {
    Geometry::Type g;
    int p, levels, n; // order, refinement levels, cells per direction of the box
};

// Each case is solved on a conforming and on a hanging mesh family, and the fitted rates are
// compared with each other as well as with the order.
void ExpectConformingCurlCurlRates(const std::vector<CurlCurlCase>& cases) {
    for (const CurlCurlCase& c : cases) {
        // Filled in loop order, so entry 0 is the rate without hanging faces and entry 1 the rate
        // with them.
        std::vector<double> rates;
        for (const bool hanging : {false, true}) {
            auto mesh = MakeBox(c.g, {c.n, 9, 0.0});
            const int dim = mesh->Dimension();
            // No component depends on its own coordinate, so E has zero divergence and curl curl E
            // equals minus its Laplacian, which for these sines is E again.
            auto exact = [dim](const Vector& x, Vector& v) {
                v.SetSize(dim);
                v(0) = std::sin(x(1));
                v(1) = std::sin(dim == 3 ? x(2) : x(0));
                if (dim == 3) v(2) = std::sin(x(0));
            };
            VectorFunctionCoefficient E(dim, exact);
            // The right-hand side is curl curl E + E = 2E, hence the factor. The lambda refers to
            // exact by reference, so f may not be used outside this pass of the loop.
            VectorFunctionCoefficient f(dim, [&](const Vector& x, Vector& v) {
                exact(x, v);
                v *= 2.0;
            });
            // The second step lists only cells that also have y < 0.5, so that corner ends up two
            // levels deeper than the untouched half. The list is also built in the conforming
            // pass, where it is not applied.
            for (int step = 0; step < 2; step++) {
                Array<int> list;
                for (int e = 0; e < mesh->GetNE(); e++) {
                    Vector xc;
                    mesh->GetElementCenter(e, xc);
                    if (xc(0) < 0.5 && (step == 0 || xc(1) < 0.5)) list.Append(e);
                }
                if (hanging) mesh->GeneralRefinement(list, 1);
            }
            // The baseline lists every element but still goes through non-conforming refinement.
            // Both families are thus refined further by the same path and differ only in having
            // hanging faces or not.
            if (!hanging) {
                Array<int> all(mesh->GetNE());
                for (int e = 0; e < mesh->GetNE(); e++)
                    all[e] = e;
                mesh->GeneralRefinement(all, 1); // the same number of cells as the hanging mesh's first level
            }
            std::vector<double> err;
            for (int level = 0; level < c.levels; level++) {
                if (level > 0) mesh->UniformRefinement();
                ND_FECollection fec(c.p, dim);
                FiniteElementSpace fes(mesh.get(), &fec);
                BilinearForm a(&fes);
                a.AddDomainIntegrator(new CurlCurlIntegrator());
                // The mass term makes the problem uniquely solvable: the curl term alone vanishes
                // on gradients.
                a.AddDomainIntegrator(new VectorFEMassIntegrator());
                a.Assemble();
                LinearForm b(&fes);
                b.AddDomainIntegrator(new VectorFEDomainLFIntegrator(f));
                b.Assemble();
                GridFunction x(&fes);
                // The projection puts the tangential boundary values into x, from which the
                // essential dofs are taken. It has to come before the solve.
                x.ProjectCoefficient(E);
                // One marker per boundary attribute, sized by the largest attribute number;
                // setting all of them to 1 makes the whole boundary essential. The resulting list
                // is in true dofs, as the constrained system needs.
                Array<int> all(mesh->bdr_attributes.Max()), ess;
                all = 1;
                fes.GetEssentialTrueDofs(all, ess);
                SolveConforming(a, b, ess, x, 1e-14, 5000);
                double l2 = 0.0;
                Vector v, ve, xp;
                for (int e = 0; e < mesh->GetNE(); e++) {
                    ElementTransformation& T = *mesh->GetElementTransformation(e);
                    // The square of the discrete field has degree up to 2p, and the extra 4 leaves
                    // room for the sines, which no rule integrates exactly. For p = 1 the order is
                    // 6, for p = 3 it is 10.
                    const IntegrationRule& ir = IntRules.Get(mesh->GetElementGeometry(e), 2 * c.p + 4);
                    for (int q = 0; q < ir.GetNPoints(); q++) {
                        const IntegrationPoint& ip = ir.IntPoint(q);
                        // Sets the point at which T.Weight() is evaluated below; without it the
                        // Jacobian would belong to some other point.
                        T.SetIntPoint(&ip);
                        T.Transform(ip, xp);
                        x.GetVectorValue(e, ip, v);
                        // The exact field is a function of physical coordinates, so it takes the
                        // mapped point xp, whereas the discrete one is evaluated at the reference
                        // point ip.
                        exact(xp, ve);
                        v -= ve;
                        l2 += ip.weight * T.Weight() * (v * v);
                    }
                }
                err.push_back(std::sqrt(l2));
            }
            rates.push_back(ObservedRate(err));
            // Only a lower bound, because the uniform cells may do better than h^p. For p = 2 the
            // rate has to exceed 1.9.
            EXPECT_GT(rates.back(), c.p - 0.1) << "ND p" << c.p << " on " << Geometry::Name[c.g]
                                               << ", errors " << err[0] << " .. " << err.back();
        }
        // Superconvergence has to survive as well: if the conforming mesh reaches rate 2 with p =
        // 1, a hanging mesh that falls back to 1.2 passes the bound above but fails here.
        EXPECT_NEAR(rates[1], rates[0], 0.2) << "ND p" << c.p << " on " << Geometry::Name[c.g];
    }
}

TEST(NCVectorSpaces, NedelecCurlCurlConvergesAtTheConformingRateIn2D) {
    // The lowest order gets four levels and order 2 three, so each fit uses at least two halvings
    // of the cell size.
    ExpectConformingCurlCurlRates({{Geometry::SQUARE, 1, 4, 2},
                                   {Geometry::SQUARE, 2, 3, 2},
                                   {Geometry::TRIANGLE, 1, 4, 2},
                                   {Geometry::TRIANGLE, 2, 3, 2}});
}

TEST(NCVectorSpaces, NedelecCurlCurlConvergesAtTheConformingRateIn3D) {
    // TETRAHEDRON of order 2 has two levels, so its rate comes from one halving. It is the case in
    // this list where tetrahedral faces carry dofs of their own.
    ExpectConformingCurlCurlRates(
        {{Geometry::CUBE, 1, 3, 2}, {Geometry::TETRAHEDRON, 1, 3, 1}, {Geometry::TETRAHEDRON, 2, 2, 1}});
}

TEST(NCVectorSpaces, NedelecCurlCurlOfOrderThreeOnTetrahedraConvergesAtTheConformingRate) {
    // With two levels the rate is the base-2 logarithm of the ratio of two errors. It has to
    // exceed 2.9, that is, the error must drop by a factor of about 7.5 or more.
    ExpectConformingCurlCurlRates({{Geometry::TETRAHEDRON, 3, 2, 1}});
}

} // namespace test_nc_vector
} // namespace fem::test

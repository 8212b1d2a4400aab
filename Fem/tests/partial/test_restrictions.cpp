// Restrictions and face data of partial assembly: element restrictions gather signed values in
// native and lexicographic order and scatter-add back; L2 face restrictions give both sides' traces
// of a polynomial at the same face points; face factors and ToLexOrdering number face points alike;
// fixed-size kernels equal the generic ones; the dof/quadrature limits; linear forms on interior and
// internal-boundary faces.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/facequad.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/pa_kernels.hpp"
#include "Fem/fem/restriction.hpp"
#include "Fem/general/dofquad_limits.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace fem::test {
namespace test_restrictions {

// Two rounds of random refinement (isotropic, or of random types) that leave hanging faces.
void RefineNonconformingly(Mesh& mesh, bool aniso, unsigned seed) {
    // The fixed seed makes the sequence of draws, and so the refined mesh, the same on every run;
    // a failing case can be repeated from its seed alone.
    std::mt19937 rng(seed);
    // A refinement type is a bit mask of directions, so the non-zero masks run from 1 to 3 in 2D
    // and from 1 to 7 in 3D. The isotropic branch below cuts XYZ to its low bits: in 2D, (1 << 2)
    // - 1 = 3 keeps two of them.
    const int ntypes = mesh.Dimension() == 2 ? 3 : 7;
    for (int round = 0; round < 2; round++) {
        // The list is built anew in each round because refinement changes the number of elements
        // and their numbering. Element 0 is taken without a draw, so the list is not empty
        // whatever the generator gives; the other elements enter with a chance of about one in
        // three.
        Array<Refinement> list;
        for (int e = 0; e < mesh.GetNE(); e++)
            if (e == 0 || rng() % 3 == 0)
                list.Append(Refinement(e, aniso ? int(1 + rng() % ntypes)
                                                : int(Refinement::XYZ & ((1 << mesh.Dimension()) - 1))));
        mesh.GeneralRefinement(list, 1, aniso ? 1 : 0);
    }
}

// Tells whether mesh face f belongs to the set that the face data of this type covers. On a
// hanging interface only the fine faces count: the coarse face covers the same area, and taking it
// too would count that area twice and shift the number of every later face.
bool Kept(const Mesh& mesh, int f, FaceType type) {
    const Mesh::FaceInformation info = mesh.GetFaceInformation(f);
    return type == FaceType::Interior ? info.IsInterior() && !info.IsNonconformingCoarse()
                                      : info.IsBoundary();
}

double Poly(const Vector& x, int p) {
    // A polynomial of degree p in every variable, so that Q_p spaces hold it.
    double v = 1.0;
    // The product over the coordinates keeps the degree p in each variable, so swapping axes
    // between elements does not leave Q_p. Degree 0 needs its own branch: pow(x, 0) + 0.5 x would
    // still be linear, while 0.3 + c gives a constant, 0.3 · 1.3 = 0.39 in 2D. For p = 1 each
    // factor is 0.3 + 1.5 x.
    for (int c = 0; c < x.Size(); c++)
        v *= p == 0 ? 0.3 + c : 0.3 + std::pow(x(c), p) + 0.5 * x(c);
    return v;
}

// Checks the gather entry by entry against the element's own vdof list, then the scatter-add
// through the multiplicities. Two vector components in both orderings of the global vector show
// that the element vector's layout does not depend on how the space numbers its vdofs.
TEST(Restrictions, ElementRestrictionGathersAndScatters) {
    for (auto g : {Geometry::SQUARE, Geometry::CUBE, Geometry::TETRAHEDRON}) {
        SCOPED_TRACE(g);
        auto mesh = MakeBox(g, {2, 5, 0.05});
        const int dim = mesh->Dimension();
        H1_FECollection fec(3, dim);
        for (int ordering : {Ordering::byNODES, Ordering::byVDIM}) {
            FiniteElementSpace fes(mesh.get(), &fec, 2, ordering);
            GridFunction x(&fes);
            x.Randomize(7);
            for (auto o : {ElementDofOrdering::NATIVE, ElementDofOrdering::LEXICOGRAPHIC}) {
                const auto& R = static_cast<const ElementRestriction&>(*fes.GetElementRestriction(o));
                EXPECT_EQ(&R, fes.GetElementRestriction(o)); // kept by the space
                Vector xe;
                R.Mult(x, xe);
                const int nd = R.GetDofsPerElement();
                // The element vector runs over dofs first, then components, then elements. With nd
                // = 16, dof 5 of component 1 in element 2 sits at 5 + 16 · (1 + 2 · 2) = 85.
                ASSERT_EQ(xe.Size(), nd * 2 * mesh->GetNE());
                Array<int> vdofs;
                Vector ve;
                const FiniteElement* fe = fes.GetFE(0);
                const auto* tb = dynamic_cast<const TensorBasisElement*>(fe);
                for (int e = 0; e < mesh->GetNE(); e++) {
                    fes.GetElementVDofs(e, vdofs);
                    x.GetSubVector(vdofs, ve);
                    for (int c = 0; c < 2; c++)
                        for (int d = 0; d < nd; d++) {
                            int nat = d;
                            // The dof map leads from the lexicographic number to the native one.
                            // An element without a tensor basis, or with an empty map, has no such
                            // renumbering, and the test then expects native order for both
                            // settings.
                            if (o == ElementDofOrdering::LEXICOGRAPHIC && tb && tb->GetDofMap().Size())
                                nat = tb->GetDofMap()[d];
                            ASSERT_EQ(xe(d + nd * (c + 2 * e)), ve(nat + nd * c));
                        }
                }
                // Rᵀ R x = multiplicity · x.
                Vector y, ones(x.Size()), m;
                // The scatter adds one copy of a dof for each element that holds it. Restricting a
                // vector of ones and scattering it back counts these copies: at a vertex shared by
                // four squares m = 4 and y = 4 x. The comparison allows for round-off since y is a
                // sum and m · x a single product.
                R.MultTranspose(xe, y);
                ones = 1.0;
                Vector oe;
                R.Mult(ones, oe);
                R.MultTranspose(oe, m);
                for (int i = 0; i < x.Size(); i++)
                    ASSERT_NEAR(y(i), m(i) * x(i), 1e-14);
            }
        }
    }
}

TEST(Restrictions, SpacesWithDofTransformationsAreRefused) {
    auto mesh = MakeBox(Geometry::TETRAHEDRON, {1, 3, 0.0});
    // Order 2 is the lowest at which Nédélec tetrahedra have dofs inside their triangular faces.
    // At order 1 there are edge dofs alone, whose orientation a sign can express.
    ND_FECollection nd(2, 3);
    FiniteElementSpace fes(mesh.get(), &nd);
    try {
        fes.GetElementRestriction(ElementDofOrdering::NATIVE);
        FAIL() << "no error";
    } catch (const ErrorException& err) {
        // The text of the message is checked as well as the type, so that an ErrorException raised
        // for another reason does not pass as the refusal meant here.
        EXPECT_NE(std::string(err.what()).find("carries a dof transformation"), std::string::npos)
            << err.what();
    }
}

// Interpolates a polynomial that the space holds exactly, so the discontinuous function has equal
// traces from both sides of an interior face. The two sides can then be compared dof by dof, and a
// wrong orientation or a wrong interpolation on a hanging face shows up as a difference.
TEST(Restrictions, FaceRestrictionGivesMatchingTracesOfPolynomials) {
    // Conforming meshes, and non-conforming ones whose hanging faces give side 1 the coarse trace
    // on the fine face.
    enum { CONFORMING, NC_ISO, NC_ANISO };
    for (auto g : {Geometry::SQUARE, Geometry::CUBE})
        for (int refine : {CONFORMING, NC_ISO, NC_ANISO}) {
            // Gauss-Lobatto nodes include the end points, so a trace can be read from the nodes on
            // the face. Gauss-Legendre nodes all lie inside the element, and the trace must be
            // extrapolated from them.
            for (int btype : {BasisType::GaussLegendre, BasisType::GaussLobatto}) {
                for (int p : {0, 1, 3}) {
                    SCOPED_TRACE(std::to_string(g) + " refinement " + std::to_string(refine) + " btype " +
                                 std::to_string(btype) + " p " + std::to_string(p));
                    auto mesh = MakeBox(g, {2, 11 + unsigned(p), 0.0}); // shuffled: every face orientation
                    if (refine != CONFORMING) RefineNonconformingly(*mesh, refine == NC_ANISO, 7 + p);
                    const int dim = mesh->Dimension();
                    L2_FECollection fec(p, dim, btype);
                    FiniteElementSpace fes(mesh.get(), &fec);
                    GridFunction u(&fes);
                    FunctionCoefficient f([p](const Vector& x) { return Poly(x, p); });
                    u.ProjectCoefficient(f);
                    for (auto type : {FaceType::Interior, FaceType::Boundary}) {
                        const auto& R = static_cast<const L2FaceRestriction&>(
                            *fes.GetFaceRestriction(ElementDofOrdering::LEXICOGRAPHIC, type));
                        Vector uf;
                        R.Mult(u, uf);
                        // The face vector runs over face dofs, then the two sides, then faces.
                        // With nfd = 4, dof 2 on side 1 of face 3 is entry 2 + 4 · (1 + 2 · 3) =
                        // 30.
                        const int nfd = R.GetFaceDofs();
                        ASSERT_EQ(uf.Size(), 2 * nfd * R.GetNumFaces());
                        int hanging = 0;
                        for (int f : R.GetFaceNumbers())
                            hanging +=
                                mesh->GetFaceInformation(f).topology == Mesh::FaceTopology::Nonconforming;
                        // Makes sure that each case tests what its name says: hanging faces must
                        // be present among the interior faces of the refined meshes and absent
                        // everywhere else.
                        ASSERT_EQ(hanging > 0, refine != CONFORMING && type == FaceType::Interior);
                        for (int fi = 0; fi < R.GetNumFaces(); fi++) {
                            for (int i = 0; i < nfd; i++) {
                                const double a = uf(i + nfd * 2 * fi), b = uf(i + nfd * (1 + 2 * fi));
                                if (type == FaceType::Interior) {
                                    ASSERT_NEAR(a, b, 1e-12)
                                        << "face " << R.GetFaceNumbers()[fi] << " dof " << i;
                                } else {
                                    // A boundary face has no second element; its side 1 must hold
                                    // exact zeros and not merely small values.
                                    ASSERT_EQ(b, 0.0);
                                }
                            }
                        }
                        // The transpose is the adjoint: (R u, v) = (u, Rᵀ v).
                        Vector v(uf.Size()), w;
                        v.Randomize(3);
                        // The transpose gets v with its random values on the missing side of
                        // boundary faces still in place, while the other product has them set to
                        // zero. If the transpose scattered those entries into w, the two products
                        // would differ. The small absolute term in the tolerance covers a product
                        // close to zero.
                        R.MultTranspose(v, w);
                        Vector vmasked(v);
                        if (type == FaceType::Boundary)
                            for (int fi = 0; fi < R.GetNumFaces(); fi++)
                                for (int i = 0; i < nfd; i++)
                                    vmasked(i + nfd * (1 + 2 * fi)) = 0.0;
                        EXPECT_NEAR(uf * vmasked, u * w, 1e-12 * std::abs(u * w) + 1e-13);
                    }
                }
            }
        }
    // Spaces that are not L2 are refused.
    auto mesh = MakeBox(Geometry::SQUARE, {2, 0, 0.0});
    H1_FECollection h1(2, 2);
    FiniteElementSpace fes(mesh.get(), &h1);
    EXPECT_THROW(fes.GetFaceRestriction(ElementDofOrdering::LEXICOGRAPHIC, FaceType::Interior),
                 ErrorException);
}

// Walks the mesh faces in order and compares the stored factors with values computed directly from
// each face transformation. The transformation uses the point order of the rule, the factors a
// lexicographic one, and ToLexOrdering links the two.
TEST(FaceData, FactorsFollowToLexOrderingAndPointOutOfElementOne) {
    // Non-conforming meshes too: hanging faces give the fine face's points, determinants and normals.
    for (auto g : {Geometry::SQUARE, Geometry::CUBE})
        for (bool nc : {false, true}) {
            SCOPED_TRACE(std::to_string(g) + (nc ? " non-conforming" : ""));
            auto mesh = MakeBox(g, {2, 17, 0.08});
            if (nc) RefineNonconformingly(*mesh, g == Geometry::CUBE, 3);
            const int dim = mesh->Dimension();
            const Geometry::Type fg = dim == 2 ? Geometry::SEGMENT : Geometry::SQUARE;
            const IntegrationRule& ir = IntRules.Get(fg, 5); // 3 points per direction
            const int q1d = 3, nq = ir.GetNPoints();
            for (auto type : {FaceType::Interior, FaceType::Boundary}) {
                FaceQuadratureSpace fqs(*mesh, ir, type);
                const int flags = FaceGeometricFactors::COORDINATES | FaceGeometricFactors::DETERMINANTS |
                                  FaceGeometricFactors::NORMALS;
                const FaceGeometricFactors* gf = mesh->GetFaceGeometricFactors(ir, flags, type);
                EXPECT_EQ(gf, mesh->GetFaceGeometricFactors(ir, flags, type)); // cached
                // Number of the face within the factors, which hold only faces of the current
                // type. It goes up after a kept face alone, so the skip below must come before the
                // increment.
                int fi = 0;
                Vector x, c1;
                for (int f = 0; f < mesh->GetNumFaces(); f++) {
                    int e1, e2;
                    mesh->GetFaceElements(f, &e1, &e2);
                    if (!Kept(*mesh, f, type)) continue;
                    FaceElementTransformations* ftr = mesh->GetFaceElementTransformations(f);
                    const int lf = mesh->GetFaceInformation(f).element[0].local_face_id;
                    mesh->GetElementCenter(e1, c1);
                    for (int j = 0; j < nq; j++) {
                        // j is the point's place in the rule as element 1's local face sees it, q
                        // its place in the stored arrays. The local face number matters because
                        // each face of the element has its own orientation.
                        const int q = ToLexOrdering(dim, lf, q1d, j);
                        ftr->Transform(ir.IntPoint(j), x);
                        double out = 0.0;
                        for (int c = 0; c < dim; c++) {
                            ASSERT_NEAR(gf->X(q + nq * (c + dim * fi)), x(c), 1e-13)
                                << "face " << f << " point " << j;
                            // Sums the product of the normal with the vector from the centre of
                            // element 1 to the face point. It is positive exactly when the normal
                            // points away from that element, which fixes the sign convention for
                            // both types of face.
                            out += gf->normal(q + nq * (c + dim * fi)) * (x(c) - c1(c));
                        }
                        EXPECT_GT(out, 0.0);
                        // Weight() is taken at the current integration point, so the point must be
                        // set first.
                        ftr->SetAllIntPoints(&ir.IntPoint(j));
                        EXPECT_NEAR(gf->detJ(q + nq * fi), ftr->Weight(), 1e-13) << "face " << f;
                    }
                    fi++;
                }
                // Fails if Kept and the library select different faces, a mismatch that could
                // otherwise go unseen at the end of the arrays.
                EXPECT_EQ(fi, fqs.GetNumFaces());
            }
        }
    // With three points per direction, point 1 is (1, 0), and 7 = 1 + 3 · 2 is (1, 2): the second
    // index is reversed. In the next line point 3, (0, 1), becomes 5, (2, 1): the first index is
    // reversed. The 2D case turns point 0 of four into point 3. A cube's local faces end at 5, so
    // 6 must throw.
    EXPECT_EQ(ToLexOrdering(3, 0, 3, 1), 7);
    EXPECT_EQ(ToLexOrdering(3, 3, 3, 3), 5);
    EXPECT_EQ(ToLexOrdering(2, 2, 4, 0), 3);
    EXPECT_THROW(ToLexOrdering(3, 6, 3, 0), ErrorException);
    EXPECT_EQ(DeviceDofQuadLimits::Get().MAX_D1D, 24);
    EXPECT_EQ(DeviceDofQuadLimits::Get().MAX_Q1D, 24);
    EXPECT_EQ(&DeviceDofQuadLimits::Get(), &DeviceDofQuadLimits::Get());
}

// Feeds the same random data to the kernel found for a size and to the generic one. Real basis
// values are not needed, because both must carry out the same algebra for whatever matrices they
// receive.
TEST(Kernels, SpecialisedKernelsEqualTheGenericOnes) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // This must run before the lookups below. One call registers both the convection kernel and
    // its transpose; the size 6, 11 serves as the counter-example that was not registered.
    ConvectionIntegrator::AddSpecialization<3, 3, 5>();
    EXPECT_TRUE(pa::HasSpecialization(pa::Kind::Convection, 3, 3, 5));
    EXPECT_TRUE(pa::HasSpecialization(pa::Kind::ConvectionTranspose, 3, 3, 5));
    EXPECT_FALSE(pa::HasSpecialization(pa::Kind::Convection, 3, 6, 11));
    struct Size {
        int dim, d, q;
    };
    for (Size s : {Size{2, 3, 3}, Size{2, 4, 5}, Size{3, 2, 3}, Size{3, 3, 3}, Size{3, 4, 4}, Size{3, 3, 5},
                   Size{3, 5, 7}}) {
        for (auto kind : {pa::Kind::Mass, pa::Kind::Diffusion, pa::Kind::DiffusionSymmetric,
                          pa::Kind::Convection, pa::Kind::ConvectionTranspose}) {
            SCOPED_TRACE(std::to_string(s.dim) + " " + std::to_string(s.d) + " " + std::to_string(s.q));
            const int ne = 3;
            const int nd = s.dim == 2 ? s.d * s.d : s.d * s.d * s.d;
            const int nq = s.dim == 2 ? s.q * s.q : s.q * s.q * s.q;
            std::vector<double> B(s.q * s.d), G(s.q * s.d), Bt(s.q * s.d), Gt(s.q * s.d);
            for (int q = 0; q < s.q; q++)
                for (int d = 0; d < s.d; d++) {
                    // B is stored with the point index running fastest, Bt with the dof index.
                    // With 3 dofs and 5 points, the value for q = 4, d = 1 goes to B[4 + 5 · 1] =
                    // B[9] and Bt[1 + 3 · 4] = Bt[13]. The kernels receive both arrays, so they
                    // must agree.
                    B[q + s.q * d] = Bt[d + s.d * q] = u(rng);
                    G[q + s.q * d] = Gt[d + s.d * q] = u(rng);
                }
            // D has room for a full dim × dim matrix at every point, and this one size is used for
            // all kinds. The cast makes the product run in size_t. Both outputs start at zero, so
            // it makes no difference here whether a kernel adds to its output or overwrites it.
            std::vector<double> D(static_cast<size_t>(nq) * ne * s.dim * s.dim), x(nd * ne), y1(nd * ne, 0.0),
                y2(nd * ne, 0.0);
            for (double& v : D)
                v = u(rng);
            for (double& v : x)
                v = u(rng);
            pa::TensorKernel k = pa::FindTensorKernel(kind, s.dim, s.d, s.q);
            pa::TensorKernel g = pa::GenericTensorKernel(kind, s.dim);
            k(ne, B.data(), G.data(), Bt.data(), Gt.data(), D.data(), x.data(), y1.data(), s.d, s.q);
            g(ne, B.data(), G.data(), Bt.data(), Gt.data(), D.data(), x.data(), y2.data(), s.d, s.q);
            // The two kernels may sum in a different order, hence a tolerance and not equal bits;
            // the 1 in it keeps the bound usable where an entry is close to zero.
            for (int i = 0; i < nd * ne; i++)
                ASSERT_NEAR(y1[i], y2[i], 1e-13 * (1.0 + std::abs(y2[i])));
        }
    }
}

// ∫_F [v]: the jump of each basis function across the face.
class JumpLF : public LinearFormIntegrator {
public:
    void AssembleRHSElementVect(const FiniteElement&, ElementTransformation&, Vector&) override {
        FEM_ABORT("JumpLF: faces only");
    }
    // Fills v with the dofs of element 1 first and those of element 2 after them, the latter with
    // a minus sign. Because the shape functions of each element sum to one, the first block sums
    // to the face's measure |F| and the second to -|F|.
    void AssembleRHSElementVect(const FiniteElement& el1, const FiniteElement& el2,
                                FaceElementTransformations& T, Vector& v) override {
        const int n1 = el1.GetDof(), n2 = el2.GetDof();
        v.SetSize(n1 + n2);
        v = 0.0;
        const IntegrationRule& ir = IntRules.Get(T.GetGeometryType(), el1.GetOrder() + 2);
        Vector s1(n1), s2(n2);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            // Sets the point on the face and its images in both elements; the two element points
            // and the weight read below depend on it.
            T.SetAllIntPoints(&ip);
            el1.CalcShape(T.GetElement1IntPoint(), s1);
            el2.CalcShape(T.GetElement2IntPoint(), s2);
            const double w = ip.weight * T.Weight();
            for (int i = 0; i < n1; i++)
                v(i) += w * s1(i);
            for (int i = 0; i < n2; i++)
                v(n1 + i) -= w * s2(i);
        }
    }
};

TEST(LinearFormFaces, InteriorAndInternalBoundaryFaces) {
    auto mesh = MakeBox(Geometry::SQUARE, {3, 0, 0.0});
    for (int e = 0; e < mesh->GetNE(); e++) {
        Vector c;
        mesh->GetElementCenter(e, c);
        mesh->SetAttribute(e, c(0) < 0.5 ? 1 : 2);
    }
    // Boundary elements of attribute 5 on the faces between the two attributes (the line x = 1/3).
    int added = 0;
    for (int f = 0; f < mesh->GetNumFaces(); f++) {
        int e1, e2;
        mesh->GetFaceElements(f, &e1, &e2);
        // The test for a missing second element has to come first: on an outer face e2 is negative
        // and must not be used to look up an attribute.
        if (e2 < 0 || mesh->GetAttribute(e1) == mesh->GetAttribute(e2)) continue;
        // The new boundary element is a copy, so that attribute 5 is set on it and not on the
        // mesh's own face.
        Element* be = mesh->GetFace(f)->Duplicate();
        be->SetAttribute(5);
        mesh->AddBdrElement(be);
        added++;
    }
    ASSERT_EQ(added, 3);
    // The boundary list has changed, so the topology and then the attribute list are brought up to
    // date before a space or a form uses the mesh.
    mesh->FinalizeTopology(false);
    mesh->Finalize();
    mesh->SetAttributes();
    L2_FECollection fec(1, 2);
    FiniteElementSpace fes(mesh.get(), &fec);
    // u = 1 on attribute 1, 0 on attribute 2: only faces between them see a jump (of ±1).
    GridFunction u(&fes);
    Array<int> dofs;
    for (int e = 0; e < mesh->GetNE(); e++) {
        fes.GetElementDofs(e, dofs);
        // The dofs of an L2 space belong to one element each, so a neighbour with the other
        // attribute does not overwrite these values.
        for (int d : dofs)
            u(d) = mesh->GetAttribute(e) == 1 ? 1.0 : 0.0;
    }
    LinearForm all(&fes), internal(&fes), none(&fes);
    // Entry i of a marker stands for attribute i + 1: m5 picks attribute 5, and m1 picks attribute
    // 1, which none of the added faces carry.
    Array<int> m5({0, 0, 0, 0, 1}), m1({1});
    all.AddInteriorFaceIntegrator(new JumpLF);
    internal.AddInternalBoundaryFaceIntegrator(new JumpLF, m5);
    none.AddInternalBoundaryFaceIntegrator(new JumpLF, m1);
    for (LinearForm* l : {&all, &internal, &none})
        l->Assemble();
    // Σ over the three faces of |F|·[u]²-like pairing: [u] = ±1 and u·[φ] sums to |[u]| per face
    // where u = 1 on side of attribute 1 only.
    EXPECT_NEAR(std::abs(all * u), 1.0, 1e-13);
    // Three faces of length 1/3 with a jump of size 1 give 3 · 1/3 = 1. The absolute value is
    // needed because the sign depends on which of the two elements is element 1 of the face.
    EXPECT_NEAR(std::abs(internal * u), 1.0, 1e-13);
    EXPECT_EQ(none.Normlinf(), 0.0);
    Vector diff(all);
    diff -= internal;
    // Faces without a jump in u contribute nothing to (l, u) but do add to the vector.
    EXPECT_GT(diff.Normlinf(), 0.0);
}

} // namespace test_restrictions
} // namespace fem::test

// The fast H(curl) integrators against the library's own: element matrices, element loads and
// element assembly over Nédélec orders, element shapes (affine tetrahedra, distorted hexahedra)
// and coefficient kinds; the per-thread affine cache across refinement, motion and meshes.
#include "Core/Weakforms/HCurlFullAssembly.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hcurl_full_assembly_test {

namespace detail = ostrel::Core::WeakForms::detail;

namespace {

using fem::DenseMatrix;
using fem::Vector;

enum class Shape { Tet, Hex };
// The kind decides the path in element assembly: none, constant and scalar go the fast way, the
// rest element by element. The nonsymmetric matrix is the kind for which swapping rows and
// columns, or mirroring one triangle of a block, changes the result.
enum class Coef { None, Constant, Scalar, Diagonal, Matrix, NonsymmetricMatrix };

const char* name(Shape s) {
    return s == Shape::Tet ? "tetrahedra" : "hexahedra";
}
const char* name(Coef c) {
    switch (c) {
    case Coef::None:
        return "none";
    case Coef::Constant:
        return "constant";
    case Coef::Scalar:
        return "scalar";
    case Coef::Diagonal:
        return "diagonal";
    case Coef::Matrix:
        return "matrix";
    case Coef::NonsymmetricMatrix:
        return "nonsymmetric matrix";
    }
    // Reached only by a value outside the enumerators; it also gives every path a return value.
    return "?";
}

/// A small mesh of [0,1]³ whose nodes are moved smoothly: the tetrahedra stay affine with
/// elements of different shape, the hexahedra become trilinear (non-affine).
fem::Mesh makeMesh(Shape s, int n = 2) {
    // Gives n³ hexahedra, or the same cells split into tetrahedra. With the default n = 2 there
    // are 8 cells.
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(
        n, n, n, s == Shape::Tet ? fem::Element::TETRAHEDRON : fem::Element::HEXAHEDRON, 1.0, 1.0, 1.0,
        false);
    // The map moves the vertices, so edges stay straight. The corner (1, 1, 1) goes to (1 + 0.1 +
    // 0.05, 1.2 + 0.1, 0.9 + 0.08) = (1.15, 1.3, 0.98). The mixed products pull the cells out of
    // parallelepiped shape, which makes the Jacobian of a hexahedron vary inside the element.
    mesh.Transform([](const Vector& x, Vector& y) {
        y.SetSize(3);
        y(0) = x(0) + 0.1 * x(1) * x(1) + 0.05 * x(2);
        y(1) = 1.2 * x(1) + 0.1 * x(0) * x(2);
        y(2) = 0.9 * x(2) + 0.08 * x(0) * x(1);
    });
    return mesh;
}

/// The coefficients of one case; the scalar one is positive and varies in space.
struct Coefficients {
    // The integrators refer to these members without copying them, so a Coefficients object has to
    // outlive every integrator built from it. That is why the tests declare it first.
    fem::ConstantCoefficient constant{2.5};
    // Also used on 2-D meshes, whose points have two coordinates.
    fem::FunctionCoefficient scalar{
        [](const Vector& x) { return 1.0 + x(0) + 2.0 * x(1) * (x.Size() > 2 ? x(2) : 1.0); }};
    // The three entries differ from one another, so mixing up two axes would change the element
    // matrices.
    fem::VectorFunctionCoefficient diagonal{3, [](const Vector& x, Vector& d) {
                                                d.SetSize(3);
                                                d(0) = 1.0 + x(0);
                                                d(1) = 2.0 + x(1) * x(2);
                                                d(2) = 0.5 + x(2);
                                            }};
    // Symmetric, but with entries off the diagonal, so a result that used the diagonal alone would
    // differ. The chained assignments keep the two halves equal.
    fem::MatrixFunctionCoefficient matrix{3, [](const Vector& x, DenseMatrix& K) {
                                              K.SetSize(3);
                                              K = 0.0;
                                              K(0, 0) = 2.0 + x(0);
                                              K(1, 1) = 3.0;
                                              K(2, 2) = 1.0 + x(1);
                                              K(0, 1) = K(1, 0) = 0.3 * x(2);
                                              K(1, 2) = K(2, 1) = -0.2;
                                          }};
    // At x(0) = 1, K(0, 1) = 0.1 · (0 − 2) = −0.2 while K(1, 0) = 0.1 · (1 − 0) = 0.1, so the
    // matrix differs from its transpose wherever x(0) is not 0.
    fem::MatrixFunctionCoefficient nonsymmetric{3, [](const Vector& x, DenseMatrix& K) {
                                                    K.SetSize(3);
                                                    for (int i = 0; i < 3; i++)
                                                        for (int j = 0; j < 3; j++)
                                                            K(i, j) = (i == j ? 3.0 : 0.0) +
                                                                      0.1 * (i - 2 * j) * x(0);
                                                }};
    fem::VectorFunctionCoefficient load{3, [](const Vector& x, Vector& f) {
                                            f.SetSize(3);
                                            f(0) = std::sin(x(1)) + x(2);
                                            f(1) = x(0) * x(2) - 1.0;
                                            f(2) = std::cos(x(0) + x(1));
                                        }};
};

// Builds the fast integrator and the library's one from the same coefficient object, so a
// difference between them cannot come from the input. The casts to the base types state which
// constructor is meant: scalar, diagonal or full matrix.
template <class Integ>
std::unique_ptr<Integ> makeIntegrator(Coef c, Coefficients& k) {
    switch (c) {
    case Coef::None:
        return std::make_unique<Integ>();
    case Coef::Constant:
        return std::make_unique<Integ>(static_cast<fem::Coefficient&>(k.constant));
    case Coef::Scalar:
        return std::make_unique<Integ>(static_cast<fem::Coefficient&>(k.scalar));
    case Coef::Diagonal:
        // The vector coefficient is passed as the diagonal of a matrix, one value per axis.
        return std::make_unique<Integ>(static_cast<fem::DiagonalMatrixCoefficient&>(k.diagonal));
    case Coef::Matrix:
        return std::make_unique<Integ>(static_cast<fem::MatrixCoefficient&>(k.matrix));
    case Coef::NonsymmetricMatrix:
        return std::make_unique<Integ>(static_cast<fem::MatrixCoefficient&>(k.nonsymmetric));
    }
    return nullptr;
}

double hCurlFullAssemblyMaxAbs(const DenseMatrix& A) {
    double m = 0.0;
    // Runs through the flat storage, since the order of the entries does not matter for a maximum.
    for (int i = 0; i < A.Height() * A.Width(); i++)
        m = std::max(m, std::fabs(A.GetData()[i]));
    return m;
}

double hCurlFullAssemblyMaxAbs(const Vector& v) {
    double m = 0.0;
    for (int i = 0; i < v.Size(); i++)
        m = std::max(m, std::fabs(v(i)));
    return m;
}

/// max |a − b| relative to max |b|.
double relDiff(const DenseMatrix& a, const DenseMatrix& b) {
    EXPECT_EQ(a.Height(), b.Height());
    EXPECT_EQ(a.Width(), b.Width());
    // A size mismatch is recorded as a failure above, and 1.0 is returned because subtracting the
    // two would not be valid. The value is far over the tolerance, so the caller's check fails
    // too.
    if (a.Height() != b.Height() || a.Width() != b.Width()) return 1.0;
    DenseMatrix d(a);
    d -= b;
    // The floor of 1e-300 avoids 0/0 when the reference is zero: two zero matrices give 0.
    // Ordinarily, a largest deviation of 1e-14 against a largest entry of 0.5 gives 2e-14, which
    // is within kTol.
    return hCurlFullAssemblyMaxAbs(d) / std::max(hCurlFullAssemblyMaxAbs(b), 1e-300);
}

// Same measure for vectors. Element blocks from AssembleEA are compared here as one long vector,
// so the scale is the largest entry of the whole mesh and not of one element.
double relDiff(const Vector& a, const Vector& b) {
    EXPECT_EQ(a.Size(), b.Size());
    if (a.Size() != b.Size()) return 1.0;
    Vector d(a);
    d -= b;
    return hCurlFullAssemblyMaxAbs(d) / std::max(hCurlFullAssemblyMaxAbs(b), 1e-300);
}

/// Element matrices of every element from two integrators on one space.
template <class A, class B>
double maxElementDiff(fem::FiniteElementSpace& fes, A& fast, B& ref) {
    fem::Mesh& mesh = *fes.GetMesh();
    double worst = 0.0;
    fem::IsoparametricTransformation T;
    DenseMatrix mf, mr;
    for (int e = 0; e < mesh.GetNE(); e++) {
        mesh.GetElementTransformation(e, &T);
        fast.AssembleElementMatrix(*fes.GetFE(e), T, mf);
        // The transformation is set up again so that the integration point and Jacobian left in it
        // by the fast integrator cannot carry over into the reference.
        mesh.GetElementTransformation(e, &T);
        ref.AssembleElementMatrix(*fes.GetFE(e), T, mr);
        // Each element is measured against its own largest entry, so an error in an element with
        // small entries is not hidden by the larger ones.
        worst = std::max(worst, relDiff(mf, mr));
    }
    return worst;
}

// The counterpart of maxElementDiff for load vectors, with the same fresh transformation before
// each integrator and the same scaling per element.
template <class A, class B>
double maxLoadDiff(fem::FiniteElementSpace& fes, A& fast, B& ref) {
    fem::Mesh& mesh = *fes.GetMesh();
    double worst = 0.0;
    fem::IsoparametricTransformation T;
    Vector vf, vr;
    for (int e = 0; e < mesh.GetNE(); e++) {
        mesh.GetElementTransformation(e, &T);
        fast.AssembleRHSElementVect(*fes.GetFE(e), T, vf);
        mesh.GetElementTransformation(e, &T);
        ref.AssembleRHSElementVect(*fes.GetFE(e), T, vr);
        worst = std::max(worst, relDiff(vf, vr));
    }
    return worst;
}

/// The element blocks of integ's per-element path (the integrator's own element matrices).
Vector blocksPerElement(fem::BilinearFormIntegrator& integ, fem::FiniteElementSpace& fes) {
    fem::Mesh& mesh = *fes.GetMesh();
    // The size of element 0 is used for all blocks, so the mesh needs at least one element, and
    // its elements must share one shape and order.
    const int n = fes.GetFE(0)->GetDof();
    Vector ea(n * n * mesh.GetNE());
    fem::IsoparametricTransformation T;
    DenseMatrix m;
    for (int e = 0; e < mesh.GetNE(); e++) {
        mesh.GetElementTransformation(e, &T);
        integ.AssembleElementMatrix(*fes.GetFE(e), T, m);
        // Blocks are stored row by row, element after element. With n = 6, entry (2, 3) of element
        // 1 lands at 36 · 1 + 6 · 2 + 3 = 51. This must match the layout of AssembleEA; a
        // transposed block would go unnoticed for symmetric matrices but not for the nonsymmetric
        // coefficient.
        for (int r = 0; r < n; r++)
            for (int c = 0; c < n; c++)
                ea(n * n * e + n * r + c) = m(r, c);
    }
    return ea;
}

// Leaves room for rounding where two implementations add the same terms in a different order.
// Tests that repeat identical arithmetic compare with 0.0 instead.
const double kTol = 1e-13;

struct HCurlFullAssemblyCase {
    Shape shape;
    int order;
    Coef coef;
};

// Two shapes, three orders and six coefficient kinds give 36 cases, with the coefficient changing
// fastest.
std::vector<HCurlFullAssemblyCase> hCurlFullAssemblyAllCases() {
    std::vector<HCurlFullAssemblyCase> cases;
    for (Shape s : {Shape::Tet, Shape::Hex})
        for (int p = 1; p <= 3; p++)
            for (Coef c : {Coef::None, Coef::Constant, Coef::Scalar, Coef::Diagonal, Coef::Matrix,
                           Coef::NonsymmetricMatrix})
                cases.push_back({s, p, c});
    return cases;
}

std::string label(const HCurlFullAssemblyCase& c) {
    return std::string(name(c.shape)) + ", ND order " + std::to_string(c.order) + ", coefficient " +
           name(c.coef);
}

// ---------------------------------------------------------------------------------------------

TEST(HCurlFullAssembly, ElementMatricesEqualTheLibraryIntegrators) {
    for (const HCurlFullAssemblyCase& c : hCurlFullAssemblyAllCases()) {
        // Attaches the case to any failure inside the helpers, whose own messages do not name the
        // shape, order or coefficient.
        SCOPED_TRACE(label(c));
        fem::Mesh mesh = makeMesh(c.shape);
        fem::ND_FECollection fec(c.order, 3);
        fem::FiniteElementSpace fes(&mesh, &fec);
        Coefficients k;
        // Both integrators get the same quadrature order by default, so no rule is set here;
        // ASetRuleIsUsed covers an explicit one.
        auto ccFast = makeIntegrator<detail::CurlCurlIntegratorFA>(c.coef, k);
        auto ccRef = makeIntegrator<fem::CurlCurlIntegrator>(c.coef, k);
        EXPECT_LT(maxElementDiff(fes, *ccFast, *ccRef), kTol);
        auto mFast = makeIntegrator<detail::VectorFEMassIntegratorFA>(c.coef, k);
        auto mRef = makeIntegrator<fem::VectorFEMassIntegrator>(c.coef, k);
        EXPECT_LT(maxElementDiff(fes, *mFast, *mRef), kTol);
    }
}

TEST(HCurlFullAssembly, ElementLoadsEqualTheLibraryIntegrators) {
    for (Shape s : {Shape::Tet, Shape::Hex})
        for (int p = 1; p <= 3; p++) {
            SCOPED_TRACE(std::string(name(s)) + ", ND order " + std::to_string(p));
            fem::Mesh mesh = makeMesh(s);
            fem::ND_FECollection fec(p, 3);
            fem::FiniteElementSpace fes(&mesh, &fec);
            Coefficients k;
            detail::VectorFEDomainLFIntegratorFA lf(k.load);
            fem::VectorFEDomainLFIntegrator lr(k.load);
            EXPECT_LT(maxLoadDiff(fes, lf, lr), kTol);
            // The same field is tested against the curls of the basis functions, which covers the
            // second kind of load without another coefficient.
            detail::VectorFEDomainLFCurlIntegratorFA cf(k.load);
            fem::VectorFEDomainLFCurlIntegrator cr(k.load);
            EXPECT_LT(maxLoadDiff(fes, cf, cr), kTol);
        }
}

// The fast element assembly (scalar coefficient or none) and the per-element path (diagonal and
// matrix coefficients) against the element matrices of the library's integrators.
TEST(HCurlFullAssembly, ElementAssemblyEqualsThePerElementPath) {
    for (const HCurlFullAssemblyCase& c : hCurlFullAssemblyAllCases()) {
        SCOPED_TRACE(label(c));
        fem::Mesh mesh = makeMesh(c.shape);
        fem::ND_FECollection fec(c.order, 3);
        fem::FiniteElementSpace fes(&mesh, &fec);
        Coefficients k;
        {
            auto fast = makeIntegrator<detail::CurlCurlIntegratorFA>(c.coef, k);
            auto ref = makeIntegrator<fem::CurlCurlIntegrator>(c.coef, k);
            // Passed in empty: with the add flag false the call has to size the vector itself, and
            // relDiff checks that size against the reference.
            Vector ea;
            fast->AssembleEA(fes, ea, false);
            EXPECT_LT(relDiff(ea, blocksPerElement(*ref, fes)), kTol);
        }
        {
            auto fast = makeIntegrator<detail::VectorFEMassIntegratorFA>(c.coef, k);
            auto ref = makeIntegrator<fem::VectorFEMassIntegrator>(c.coef, k);
            Vector ea;
            fast->AssembleEA(fes, ea, false);
            EXPECT_LT(relDiff(ea, blocksPerElement(*ref, fes)), kTol);
        }
    }
}

// A diagonal coefficient whose entries equal a scalar one takes the per-element path and must
// give the fast path's blocks; the same for the full assembly of a form.
TEST(HCurlFullAssembly, DiagonalCoefficientPathMatchesTheScalarFastPath) {
    fem::Mesh mesh = makeMesh(Shape::Tet);
    fem::ND_FECollection fec(2, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    fem::FunctionCoefficient q([](const Vector& x) { return 1.0 + x(0) * x(1); });
    fem::VectorFunctionCoefficient d(3, [](const Vector& x, Vector& v) {
        v.SetSize(3);
        // Assigning one number fills all three entries, so the diagonal matrix is q times the
        // identity and both paths have to give the same integrals.
        v = 1.0 + x(0) * x(1);
    });
    detail::CurlCurlIntegratorFA ccScalar(q), ccDiag(d);
    detail::VectorFEMassIntegratorFA mScalar(q), mDiag(d);
    Vector a, b;
    ccScalar.AssembleEA(fes, a, false);
    ccDiag.AssembleEA(fes, b, false);
    EXPECT_LT(relDiff(a, b), kTol);
    mScalar.AssembleEA(fes, a, false);
    mDiag.AssembleEA(fes, b, false);
    EXPECT_LT(relDiff(a, b), kTol);

    // Assembled through a form at the full level against the legacy element loop of the library.
    fem::BilinearForm full(&fes), legacy(&fes);
    // The level has to be chosen before Assemble, which acts on it.
    full.SetAssemblyLevel(fem::AssemblyLevel::FULL);
    // The form takes ownership of the integrators added to it, so they are created with new and
    // not deleted here.
    full.AddDomainIntegrator(new detail::CurlCurlIntegratorFA(q));
    full.AddDomainIntegrator(new detail::VectorFEMassIntegratorFA(q));
    legacy.AddDomainIntegrator(new fem::CurlCurlIntegrator(q));
    legacy.AddDomainIntegrator(new fem::VectorFEMassIntegrator(q));
    full.Assemble();
    full.Finalize();
    legacy.Assemble();
    legacy.Finalize();
    // The two matrices are compared through their action on one vector, which does not depend on
    // how each of them orders or stores its nonzeros. The entries of x vary in size and sign, so
    // no unknown is favoured.
    Vector x(fes.GetVSize()), yf(fes.GetVSize()), yl(fes.GetVSize());
    for (int i = 0; i < x.Size(); i++)
        x(i) = std::sin(1.0 + i);
    full.SpMat().Mult(x, yf);
    legacy.SpMat().Mult(x, yl);
    EXPECT_LT(relDiff(yf, yl), kTol);
}

TEST(HCurlFullAssembly, ElementAssemblyAddsOrOverwritesAndLeavesAnEmptyMeshAlone) {
    for (bool diag : {false, true}) {
        SCOPED_TRACE(diag ? "per-element path" : "fast path");
        fem::Mesh mesh = makeMesh(Shape::Hex);
        fem::ND_FECollection fec(1, 3);
        fem::FiniteElementSpace fes(&mesh, &fec);
        // A diagonal of ones describes the same operator as no coefficient at all, but sends the
        // integrator down the per-element path.
        fem::VectorConstantCoefficient ones(Vector({1.0, 1.0, 1.0}));
        auto integ = diag ? std::make_unique<detail::CurlCurlIntegratorFA>(ones)
                          : std::make_unique<detail::CurlCurlIntegratorFA>();
        Vector once;
        integ->AssembleEA(fes, once, false);
        Vector ea(once.Size());
        // A nonzero start value tells adding from overwriting: the add call must give 7 + once,
        // and the following call without add must return to once. Had that call added as well, the
        // result would be 7 + 2 · once.
        ea = 7.0;
        integ->AssembleEA(fes, ea, true);
        for (int i = 0; i < ea.Size(); i++)
            ASSERT_DOUBLE_EQ(ea(i), 7.0 + once(i)) << "entry " << i;
        integ->AssembleEA(fes, ea, false);
        // The same call on the same input repeats the same arithmetic, so no tolerance is needed.
        EXPECT_EQ(relDiff(ea, once), 0.0);
    }
    // No elements: the output is not touched.
    fem::Mesh empty(3, 0, 0, 0, 3);
    // The empty mesh has to be finalized before a space can be built on it.
    empty.FinalizeTopology();
    fem::ND_FECollection fec(1, 3);
    fem::FiniteElementSpace fes(&empty, &fec);
    // The size 4 has nothing to do with the empty space, so a call that resized or cleared its
    // output would show up, both with and without the add flag.
    Vector ea(4);
    ea = 3.0;
    detail::CurlCurlIntegratorFA cc;
    cc.AssembleEA(fes, ea, false);
    detail::VectorFEMassIntegratorFA m;
    m.AssembleEA(fes, ea, true);
    // Stops the test on a wrong size, as the loop below reads four entries.
    ASSERT_EQ(ea.Size(), 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ea(i), 3.0);
}

// Elements outside the fast paths (Raviart-Thomas, 2-D Nédélec) give the library's quantities.
TEST(HCurlFullAssembly, OtherElementsTakeTheLibraryPath) {
    Coefficients k;
    {
        fem::Mesh mesh = makeMesh(Shape::Tet);
        fem::RT_FECollection fec(1, 3);
        fem::FiniteElementSpace fes(&mesh, &fec);
        // Mass and value load are the parts compared here; Raviart-Thomas elements have a
        // divergence and no curl for the other two integrators to use.
        detail::VectorFEMassIntegratorFA fast(k.scalar);
        fem::VectorFEMassIntegrator ref(k.scalar);
        EXPECT_LT(maxElementDiff(fes, fast, ref), kTol);
        Vector ea;
        fast.AssembleEA(fes, ea, false);
        EXPECT_LT(relDiff(ea, blocksPerElement(ref, fes)), kTol);
        detail::VectorFEDomainLFIntegratorFA lf(k.load);
        fem::VectorFEDomainLFIntegrator lr(k.load);
        EXPECT_LT(maxLoadDiff(fes, lf, lr), kTol);
    }
    for (auto type : {fem::Element::TRIANGLE, fem::Element::QUADRILATERAL}) {
        fem::Mesh mesh = fem::Mesh::MakeCartesian2D(3, 2, type, true, 1.0, 1.0, false);
        // The quadratic term bends the grid lines, so the quadrilaterals are no longer all
        // parallelograms, while triangles stay affine.
        mesh.Transform([](const Vector& x, Vector& y) {
            y.SetSize(2);
            y(0) = x(0) + 0.1 * x(1) * x(1);
            y(1) = x(1) + 0.2 * x(0);
        });
        fem::ND_FECollection fec(2, 2);
        fem::FiniteElementSpace fes(&mesh, &fec);
        fem::VectorFunctionCoefficient load2(2, [](const Vector& x, Vector& f) {
            f.SetSize(2);
            f(0) = x(1);
            f(1) = 1.0 - x(0);
        });
        // In two dimensions the curl is a single number, so the coefficient of the curl load has
        // one component where the plain load has two.
        fem::VectorFunctionCoefficient curl2(1, [](const Vector& x, Vector& f) {
            f.SetSize(1);
            f(0) = x(0) * x(1);
        });
        detail::CurlCurlIntegratorFA ccf(k.scalar);
        fem::CurlCurlIntegrator ccr(k.scalar);
        EXPECT_LT(maxElementDiff(fes, ccf, ccr), kTol);
        Vector ea;
        ccf.AssembleEA(fes, ea, false);
        EXPECT_LT(relDiff(ea, blocksPerElement(ccr, fes)), kTol);
        detail::VectorFEMassIntegratorFA mf(k.scalar);
        fem::VectorFEMassIntegrator mr(k.scalar);
        EXPECT_LT(maxElementDiff(fes, mf, mr), kTol);
        // The vector still holds the curl-curl blocks of the same size, so this also relies on the
        // call overwriting them.
        mf.AssembleEA(fes, ea, false);
        EXPECT_LT(relDiff(ea, blocksPerElement(mr, fes)), kTol);
        detail::VectorFEDomainLFIntegratorFA lf(load2);
        fem::VectorFEDomainLFIntegrator lr(load2);
        EXPECT_LT(maxLoadDiff(fes, lf, lr), kTol);
        detail::VectorFEDomainLFCurlIntegratorFA cf(curl2);
        fem::VectorFEDomainLFCurlIntegrator cr(curl2);
        EXPECT_LT(maxLoadDiff(fes, cf, cr), kTol);
    }
}

// A rule set on the integrator is used by every path.
TEST(HCurlFullAssembly, ASetRuleIsUsed) {
    fem::Mesh mesh = makeMesh(Shape::Tet);
    fem::ND_FECollection fec(2, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    Coefficients k;
    // The rule belongs to the global table IntRules and the integrators merely point to it, so it
    // stays valid for as long as they need it. It goes to the fast and the reference integrator
    // alike; an integrator that kept its default rule would in general give other values for these
    // varying coefficients.
    const fem::IntegrationRule& ir = fem::IntRules.Get(fem::Geometry::TETRAHEDRON, 7);
    detail::CurlCurlIntegratorFA fast(k.scalar);
    fem::CurlCurlIntegrator ref(k.scalar);
    fast.SetIntRule(&ir);
    ref.SetIntRule(&ir);
    EXPECT_LT(maxElementDiff(fes, fast, ref), kTol);
    Vector ea;
    fast.AssembleEA(fes, ea, false);
    EXPECT_LT(relDiff(ea, blocksPerElement(ref, fes)), kTol);
    detail::VectorFEDomainLFIntegratorFA lf(k.load);
    fem::VectorFEDomainLFIntegrator lr(k.load);
    lf.SetIntRule(&ir);
    lr.SetIntRule(&ir);
    EXPECT_LT(maxLoadDiff(fes, lf, lr), kTol);
}

// The affine cache: the same element twice reuses it; a refined, moved or different mesh whose
// element carries the same number and rule must not find the old Jacobian.
TEST(HCurlFullAssembly, AffineCacheNeverServesAnotherElementsGeometry) {
    fem::Mesh mesh = makeMesh(Shape::Tet);
    fem::ND_FECollection fec(2, 3);
    Coefficients k;
    detail::CurlCurlIntegratorFA fast(k.scalar);
    fem::CurlCurlIntegrator ref(k.scalar);
    fem::IsoparametricTransformation T;
    DenseMatrix a, b;

    // Assembles element 0 with the one shared fast integrator and compares it with the library.
    // Mesh and space may differ between calls, but T, the element number and the rule stay the
    // same, so a cache that looked at nothing else would return stale geometry and the comparison
    // would fail.
    auto element0 = [&](fem::Mesh& m, const char* when) {
        SCOPED_TRACE(when);
        fem::FiniteElementSpace fes(&m, &fec);
        m.GetElementTransformation(0, &T);
        fast.AssembleElementMatrix(*fes.GetFE(0), T, a);
        m.GetElementTransformation(0, &T);
        ref.AssembleElementMatrix(*fes.GetFE(0), T, b);
        EXPECT_LT(relDiff(a, b), kTol);
    };

    element0(mesh, "first assembly");
    // Read after the first assembly, so the refill that one needs is not counted against the
    // repeat.
    const unsigned long before = detail::affineGeometryCacheRefills();
    element0(mesh, "same element again");
    EXPECT_EQ(detail::affineGeometryCacheRefills(), before) << "the same element and rule must hit the cache";

    mesh.UniformRefinement();
    element0(mesh, "after refinement");
    // The counter proves that the geometry was computed anew. For the moved mesh and the other
    // mesh the values alone decide.
    EXPECT_GT(detail::affineGeometryCacheRefills(), before);

    // A shear keeps the number of elements and their vertices and changes just the coordinates, so
    // nothing in the mesh's topology gives the change away.
    mesh.Transform([](const Vector& x, Vector& y) {
        y.SetSize(3);
        y = x;
        y(0) += 0.3 * x(1);
    });
    element0(mesh, "after motion");

    fem::Mesh other = makeMesh(Shape::Tet);
    // Doubling the coordinates doubles the Jacobian of element 0 compared with a mesh straight
    // from makeMesh, so geometry taken from another mesh would give clearly different matrices.
    other.Transform([](const Vector& x, Vector& y) {
        y.SetSize(3);
        y = x;
        y *= 2.0;
    });
    element0(other, "on another mesh");

    // A whole form: assemble, refine, assemble again on this thread against a fresh form.
    fem::Mesh m2 = makeMesh(Shape::Tet);
    fem::FiniteElementSpace fes2(&m2, &fec);
    // Builds a new form on the current state of fes2 and returns its matrix times a fixed vector.
    // The vector is sized inside, because the number of unknowns grows with refinement. The result
    // is a copy, so it remains usable when the form and its integrators are gone.
    auto assemble = [&](bool fastInteg) {
        fem::BilinearForm form(&fes2);
        if (fastInteg) {
            form.AddDomainIntegrator(new detail::CurlCurlIntegratorFA(k.scalar));
            // The second integrator uses a full matrix coefficient, so the form mixes a scalar and
            // a tensor integrand on every element.
            form.AddDomainIntegrator(new detail::VectorFEMassIntegratorFA(k.matrix));
        } else {
            form.AddDomainIntegrator(new fem::CurlCurlIntegrator(k.scalar));
            form.AddDomainIntegrator(new fem::VectorFEMassIntegrator(k.matrix));
        }
        form.Assemble();
        form.Finalize();
        Vector x(fes2.GetVSize()), y(fes2.GetVSize());
        for (int i = 0; i < x.Size(); i++)
            x(i) = std::cos(0.5 * i);
        form.SpMat().Mult(x, y);
        return y;
    };
    Vector first = assemble(true);
    EXPECT_LT(relDiff(first, assemble(false)), kTol);
    m2.UniformRefinement();
    // The space still describes the coarse mesh until it is updated, so this has to happen before
    // another form is built on it.
    fes2.Update();
    EXPECT_LT(relDiff(assemble(true), assemble(false)), kTol);
}

// Per-thread caches: copies of one integrator on several threads give the serial element vectors.
TEST(HCurlFullAssembly, ElementLoadsOnThreadsEqualTheSerialOnes) {
    fem::Mesh mesh = makeMesh(Shape::Tet, 3);
    fem::ND_FECollection fec(2, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    Coefficients k;
    detail::VectorFEDomainLFCurlIntegratorFA proto(k.load);
    const int ne = mesh.GetNE();
    // One slot per element: threads write to different entries and need no lock.
    std::vector<Vector> serial(ne), threaded(ne);
    {
        fem::IsoparametricTransformation T;
        for (int e = 0; e < ne; e++) {
            mesh.GetElementTransformation(e, &T);
            proto.AssembleRHSElementVect(*fes.GetFE(e), T, serial[e]);
        }
    }
#pragma omp parallel num_threads(4)
    {
        // Every thread works on its own copy and its own transformation, because assembly changes
        // both the integrator's work arrays and the transformation.
        detail::VectorFEDomainLFCurlIntegratorFA mine(proto);
        fem::IsoparametricTransformation T;
#pragma omp for schedule(dynamic, 1)
        // Elements are given out one at a time as threads become free, so the sequence a thread's
        // cache sees changes from run to run, and the result must not depend on it.
        for (int e = 0; e < ne; e++) {
            mesh.GetElementTransformation(e, &T);
            mine.AssembleRHSElementVect(*fes.GetFE(e), T, threaded[e]);
        }
    }
    // The arithmetic for an element is the same on whichever thread it runs, so the vectors must
    // agree to the last bit.
    for (int e = 0; e < ne; e++)
        EXPECT_EQ(relDiff(threaded[e], serial[e]), 0.0) << "element " << e;
}

// The fast element assembly gives the same blocks for any number of OpenMP threads.
TEST(HCurlFullAssembly, ElementAssemblyDoesNotDependOnTheThreadCount) {
    fem::Mesh mesh = makeMesh(Shape::Hex, 3);
    fem::ND_FECollection fec(2, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    Coefficients k;
    // A scalar coefficient selects the fast path, the one this test is about.
    detail::CurlCurlIntegratorFA cc(k.scalar);
    // The thread count applies to later parallel regions as well, so it is saved here and put back
    // before the check, leaving other tests in the program unaffected.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    Vector one;
    cc.AssembleEA(fes, one, false);
    omp_set_num_threads(4);
    Vector four;
    cc.AssembleEA(fes, four, false);
    omp_set_num_threads(saved);
    // Exact equality holds as long as no block depends on how the elements are divided among the
    // threads.
    EXPECT_EQ(relDiff(four, one), 0.0);
}

// The plain subclasses are the library's integrators.
TEST(HCurlFullAssembly, DiffusionAndMassSubclassesAreTheLibraryIntegrators) {
    fem::Mesh mesh = makeMesh(Shape::Tet);
    fem::H1_FECollection fec(2, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    Coefficients k;
    // The comparisons below use 0.0 and not kTol: a subclass that runs the library's own code
    // repeats its arithmetic exactly. A faster implementation put in its place would probably need
    // the tolerance.
    detail::DiffusionIntegratorFA df(k.scalar);
    fem::DiffusionIntegrator dr(k.scalar);
    EXPECT_EQ(maxElementDiff(fes, df, dr), 0.0);
    // The matrix coefficient goes through a different constructor than the scalar one, so the
    // subclass has to offer both.
    detail::DiffusionIntegratorFA dm(k.matrix);
    fem::DiffusionIntegrator dmr(k.matrix);
    EXPECT_EQ(maxElementDiff(fes, dm, dmr), 0.0);
    detail::MassIntegratorFA mf(k.scalar);
    fem::MassIntegrator mr(k.scalar);
    EXPECT_EQ(maxElementDiff(fes, mf, mr), 0.0);
}

} // namespace

} // namespace hcurl_full_assembly_test

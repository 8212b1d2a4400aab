// The DG Maxwell volume integrators (curl and one layer direction): the fused kernels of every
// (d1d, q1d) against the element matrices on straight and curved shuffled hexahedra, the default
// rules and the refusals of sizes without kernels, the worked points of the operators, batches and
// threads, and the refusal of input the kernels cannot serve.
#include "Core/Weakforms/DGMaxwellCurlIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPmlVolumeIntegrator.hpp"
#include "Core/Weakforms/tests/DGMaxwellTestSupport.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/pa_data.hpp"
#include "Fem/general/device.hpp"

#include <gtest/gtest.h>

#include <omp.h>

#include <array>
#include <memory>

namespace dg_maxwell_volume_test {

namespace {

using namespace dgmaxwelltest;
using ostrel::Core::WeakForms::DGMaxwellCurlIntegrator;
using ostrel::Core::WeakForms::DGMaxwellPmlVolumeIntegrator;

// On the unit cube the rate stays between 1.5, at (0, 1, 1), and 3, at (1, 0, 0). It depends on
// all three coordinates, so values taken at the wrong quadrature point would change the result.
std::shared_ptr<fem::Coefficient> decayRate() {
    return std::make_shared<fem::FunctionCoefficient>(
        [](const fem::Vector& x) { return 2.0 + x(0) * x(0) - 0.5 * x(1) * x(2); });
}

// All three components are present and vary in space, so the drive term does not reduce to a
// single derivative or to a constant factor.
std::shared_ptr<fem::VectorCoefficient> driveVelocity() {
    return std::make_shared<fem::VectorFunctionCoefficient>(3, [](const fem::Vector& x, fem::Vector& v) {
        v.SetSize(3);
        v(0) = 1.0 + 0.3 * x(1);
        v(1) = -0.4 + x(0) * x(2);
        v(2) = 0.2 - 0.6 * x(0);
    });
}

// The default normal has unit length (0.36 + 0.64 = 1) and two nonzero components, so terms that
// mix directions take part. The caller owns the integrator.
std::unique_ptr<DGMaxwellPmlVolumeIntegrator> layer(std::array<double, 3> n = {0.6, 0.0, 0.8}) {
    return std::make_unique<DGMaxwellPmlVolumeIntegrator>(n, decayRate(), driveVelocity());
}

// The element matrix of integrator `bfi` on element e of mesh.
std::function<void(int, fem::DenseMatrix&)> elementMatrices(fem::BilinearFormIntegrator& bfi,
                                                            fem::FiniteElementSpace& fes) {
    // The integrator and the space are captured by reference and must outlive the returned
    // function. Each call uses its own transformation T. The matrix comes from the same integrator
    // object as the kernel product, so a rule set on it with SetIntRule governs both.
    return [&bfi, &fes](int e, fem::DenseMatrix& A) {
        fem::IsoparametricTransformation T;
        fes.GetMesh()->GetElementTransformation(e, &T);
        bfi.AssembleElementMatrix(*fes.GetFE(e), T, A);
    };
}

// For every key the kernel product is compared with dense element matrices applied to the same
// random vector. The keys are d1d = 2 to 6 with q1d = d1d to d1d + 2, 15 pairs on each of the two
// meshes.
TEST(DGMaxwellVolume, FusedKernelsEqualTheElementMatricesForEveryKey) {
    for (int curved = 0; curved < 2; curved++) {
        auto mesh = hexBox(2, 11 + curved, curved ? 2 : 1);
        for (int d1d = 2; d1d <= 6; d1d++) {
            HexL2Space s6(*mesh, d1d - 1, 6), s1(*mesh, d1d - 1, 1);
            const int ne = mesh->GetNE(), D3 = d1d * d1d * d1d;
            // The element matrices are costly at high order: check some elements there.
            std::vector<int> which;
            // All 8 elements up to d1d = 3, three at d1d = 4, one above. At d1d = 6 a layer matrix
            // already has 12·216 = 2592 rows and columns.
            for (int e = 0; e < (d1d <= 3 ? ne : d1d == 4 ? 3 : 1); e++)
                which.push_back(e);
            for (int q1d = d1d; q1d <= d1d + 2; q1d++) {
                SCOPED_TRACE("curved " + std::to_string(curved) + ", (d1d, q1d) = (" + std::to_string(d1d) +
                             ", " + std::to_string(q1d) + ")");
                // A Gauss rule of order 2·q1d − 1 has q1d points per direction, for example order
                // 7 for four points. The assertions after AssemblePA confirm that the integrator
                // reads the same sizes back from the space and the rule.
                const fem::IntegrationRule& ir = fem::IntRules.Get(fem::Geometry::CUBE, 2 * q1d - 1);
                DGMaxwellCurlIntegrator curl;
                curl.SetIntRule(&ir);
                curl.AssemblePA(s6.fes);
                ASSERT_EQ(curl.D1D(), d1d);
                ASSERT_EQ(curl.Q1D(), q1d);
                const fem::Vector x = randomVector(6 * D3 * ne, 7 * d1d + q1d);
                const fem::Vector y0 = randomVector(6 * D3 * ne, 3);
                fem::Vector y = y0, ref(6 * D3 * ne);
                // The output starts from random values instead of zero. A kernel that overwrote
                // its output would leave −y0 behind after the subtraction.
                curl.AddMultPA(x, y);
                y -= y0; // only added to
                // applyBlocks writes only the listed elements. Starting from a copy of y makes all
                // other elements compare equal to themselves, so they add nothing to the
                // difference and enter only the maximum it is divided by.
                ref = y;
                applyBlocks(elementMatrices(curl, s6.fes), which, 6 * D3, x, ref);
                EXPECT_LT(relativeDifference(y, ref), 1e-13);

                auto pml = layer();
                pml->SetIntRule(&ir);
                // The layer is assembled on a one-component space although its vectors carry 12
                // values per node: the space supplies the mesh and the nodes, and the six field
                // and six auxiliary components are implied.
                pml->AssemblePA(s1.fes);
                const fem::Vector x12 = randomVector(12 * D3 * ne, 5 * d1d + q1d);
                fem::Vector y12 = y0.Size() ? randomVector(12 * D3 * ne, 4) : fem::Vector();
                const fem::Vector y12_0 = y12;
                pml->AddMultPA(x12, y12);
                y12 -= y12_0;
                // The same device as for the curl: elements that are not listed keep the kernel's
                // values.
                fem::Vector ref12 = y12;
                applyBlocks(elementMatrices(*pml, s1.fes), which, 12 * D3, x12, ref12);
                EXPECT_LT(relativeDifference(y12, ref12), 1e-13);
            }
        }
    }
}

// A layer whose drive term lies along one reference axis at every point (a velocity along a coordinate
// axis on an axis-aligned box) forms only that derivative; a drive with two components, or elements whose
// reference axes point different ways, keep the whole gradient. Both equal the element matrices.
TEST(DGMaxwellVolume, ALayerAlongOneReferenceAxisFormsOnlyThatDerivative) {
    // The elements measure 0.5 × 0.5 × 0.25 and their Jacobians are diagonal. A velocity (0.7, 0,
    // 0) therefore has the reference direction (0.7/0.5, 0, 0) = (1.4, 0, 0), which lies along a
    // single axis.
    auto box = std::make_unique<fem::Mesh>(
        fem::Mesh::MakeCartesian3D(3, 2, 2, fem::Element::HEXAHEDRON, 1.5, 1.0, 0.5));
    // Half of these elements may be mirrored. That does no harm here, because only two volume
    // paths of one operator are compared and no face normals are involved.
    auto shuffled = hexBoxAllOrientations(2, 3);
    struct Case {
        const char* name;
        fem::Mesh* mesh;
        std::array<double, 3> velocity;
        // Expected value of singleDriveAxis(); −1 stands for the whole gradient.
        int axis;
    };
    const Case cases[] = {
        {"x on the box", box.get(), {0.7, 0.0, 0.0}, 0},
        {"y on the box", box.get(), {0.0, -1.3, 0.0}, 1},
        {"z on the box", box.get(), {0.0, 0.0, 2.0}, 2},
        {"x and z on the box", box.get(), {0.7, 0.0, 0.1}, -1},
        {"x on elements of every orientation", shuffled.get(), {0.7, 0.0, 0.0}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int order = 1; order <= 3; order++) {
            HexL2Space s1(*c.mesh, order, 1);
            fem::Vector v(3);
            for (int k = 0; k < 3; k++)
                v(k) = c.velocity[k];
            DGMaxwellPmlVolumeIntegrator pml({0.6, 0.0, 0.8}, decayRate(),
                                             std::make_shared<fem::VectorConstantCoefficient>(v));
            pml.AssemblePA(s1.fes);
            // Checked separately because the comparison of products would also pass if the
            // shortcut were never taken.
            EXPECT_EQ(pml.singleDriveAxis(), c.axis);
            const int ne = c.mesh->GetNE(), D3 = (order + 1) * (order + 1) * (order + 1);
            const fem::Vector x = randomVector(12 * D3 * ne, 9 + order);
            fem::Vector y(x.Size()), ref(x.Size());
            y = 0.0;
            pml.AddMultPA(x, y);
            std::vector<int> all(ne);
            for (int e = 0; e < ne; e++)
                all[e] = e;
            // With all elements listed every entry of ref is written, so it needs no starting
            // value.
            applyBlocks(elementMatrices(pml, s1.fes), all, 12 * D3, x, ref);
            EXPECT_LT(relativeDifference(y, ref), 1e-13) << "order " << order;
        }
    }
}

TEST(DGMaxwellVolume, ProductsAddAndTheTwoRoutesOfTheLayerAgree) {
    auto mesh = hexBox(2, 5);
    HexL2Space s1(*mesh, 2, 1), s6(*mesh, 2, 6);
    // Order 2 has 27 nodes per element, so six components on 8 elements make 1296 values.
    const int ne = mesh->GetNE(), n6 = 6 * 27 * ne;
    DGMaxwellCurlIntegrator curl;
    curl.AssemblePA(s6.fes);
    const fem::Vector x = randomVector(n6, 1);
    fem::Vector once(n6), twice(n6);
    once = 0.0;
    twice = 0.0;
    curl.AddMultPA(x, once);
    curl.AddMultPA(x, twice);
    curl.AddMultPA(x, twice);
    // An overwriting kernel would give twice = once. The comparison allows a few units in the last
    // place, since adding in two passes may round differently from doubling.
    for (int i = 0; i < n6; i++)
        EXPECT_DOUBLE_EQ(twice(i), 2.0 * once(i));

    // addMultTwoInput on the halves equals AddMultPA on the merged vector.
    auto pml = layer();
    pml->AssemblePA(s1.fes);
    const fem::Vector xf = randomVector(n6, 2), xa = randomVector(n6, 3);
    fem::Vector yf(n6), ya(n6), x12(2 * n6), y12(2 * n6);
    yf = 0.0;
    ya = 0.0;
    y12 = 0.0;
    const int D3 = 27;
    for (int e = 0; e < ne; e++)
        for (int i = 0; i < 6 * D3; i++) {
            // The merged vector keeps the field half and the auxiliary half of an element next to
            // each other. For element 1 the field values start at 12·27 = 324 and the auxiliary
            // ones at 324 + 162 = 486, while both start at 162 in the separate vectors.
            x12(12 * D3 * e + i) = xf(6 * D3 * e + i);
            x12(12 * D3 * e + 6 * D3 + i) = xa(6 * D3 * e + i);
        }
    pml->addMultTwoInput(xf, xa, yf, ya);
    pml->AddMultPA(x12, y12);
    for (int e = 0; e < ne; e++)
        for (int i = 0; i < 6 * D3; i++) {
            // Equal to the last bit: the two routes may differ only in where they read and write,
            // not in their arithmetic.
            EXPECT_EQ(y12(12 * D3 * e + i), yf(6 * D3 * e + i));
            EXPECT_EQ(y12(12 * D3 * e + 6 * D3 + i), ya(6 * D3 * e + i));
        }
    // Twice adds twice.
    fem::Vector yf2 = yf, ya2 = ya;
    pml->addMultTwoInput(xf, xa, yf2, ya2);
    for (int i = 0; i < n6; i++) {
        EXPECT_DOUBLE_EQ(yf2(i), 2.0 * yf(i));
        EXPECT_DOUBLE_EQ(ya2(i), 2.0 * ya(i));
    }
}

// The interpolant of a field given per component on an L2 space of vdim components, as element
// vectors (Gauss-Lobatto L2 elements are natively lexicographic).
fem::Vector interpolant(fem::FiniteElementSpace& fes, int ncomp,
                        const std::function<double(const fem::Vector&, int)>& f) {
    // With a nodal basis the coefficients are the field's values at the nodes, so no system is
    // solved. The finite element of element 0 serves all elements, which assumes one type and
    // order throughout. The number of components comes from ncomp, not from the space.
    fem::Mesh& mesh = *fes.GetMesh();
    const fem::FiniteElement& fe = *fes.GetFE(0);
    const int nd = fe.GetDof();
    fem::Vector v(nd * ncomp * mesh.GetNE()), X;
    fem::IsoparametricTransformation T;
    for (int e = 0; e < mesh.GetNE(); e++) {
        mesh.GetElementTransformation(e, &T);
        for (int d = 0; d < nd; d++) {
            T.Transform(fe.GetNodes().IntPoint(d), X);
            // Nodes run fastest, then components, then elements. With 27 nodes and six components,
            // component 2 of element 1 starts at 27·(2 + 6) = 216.
            for (int c = 0; c < ncomp; c++)
                v(d + nd * (c + ncomp * e)) = f(X, c);
        }
    }
    return v;
}

// ∫ φ_d w over every element, as an element vector of one component.
fem::Vector massTimes(fem::FiniteElementSpace& fes, const std::function<double(const fem::Vector&)>& w) {
    fem::Mesh& mesh = *fes.GetMesh();
    const fem::FiniteElement& fe = *fes.GetFE(0);
    const int nd = fe.GetDof();
    // For p = 2 this is order 8. On affine elements a basis function times a linear w has degree 3
    // per direction, so the integral is exact up to rounding.
    const fem::IntegrationRule& ir = fem::IntRules.Get(fem::Geometry::CUBE, 2 * fe.GetOrder() + 4);
    fem::Vector out(nd * mesh.GetNE()), shape(nd), X;
    out = 0.0;
    fem::IsoparametricTransformation T;
    for (int e = 0; e < mesh.GetNE(); e++) {
        mesh.GetElementTransformation(e, &T);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            // The point must be set first, because the physical shape functions and the Jacobian
            // weight below are evaluated at it.
            T.SetIntPoint(&ir.IntPoint(q));
            fe.CalcPhysShape(T, shape);
            T.Transform(ir.IntPoint(q), X);
            const double wq = ir.IntPoint(q).weight * T.Weight() * w(X);
            for (int d = 0; d < nd; d++)
                out(d + nd * e) += wq * shape(d);
        }
    }
    return out;
}

TEST(DGMaxwellVolume, WorkedPoints) {
    // Straight (affine) hexahedra: the default rule integrates the polynomial products exactly.
    auto mesh = hexBox(2, 9);
    const int p = 2, nd = 27;
    HexL2Space s6(*mesh, p, 6), s1(*mesh, p, 1);
    const int ne = mesh->GetNE();
    DGMaxwellCurlIntegrator curl;
    curl.AssemblePA(s6.fes);
    const double a = 1.7;
    // Ex = a·y: −∇×E = (0, 0, a) → a∫φ in the Hz rows only.
    {
        // The field is linear and p = 2, so the interpolant is exact and the expected values carry
        // no interpolation error.
        const fem::Vector x =
            interpolant(s6.fes, 6, [&](const fem::Vector& X, int c) { return c == 0 ? a * X(1) : 0.0; });
        fem::Vector y(x.Size());
        y = 0.0;
        curl.AddMultPA(x, y);
        const fem::Vector phi = massTimes(s1.fes, [&](const fem::Vector&) { return a; });
        for (int e = 0; e < ne; e++)
            for (int c = 0; c < 6; c++)
                for (int d = 0; d < nd; d++)
                    EXPECT_NEAR(y(d + nd * (c + 6 * e)), c == 5 ? phi(d + nd * e) : 0.0, 1e-13)
                        << "component " << c;
    }
    // Constant fields: nothing.
    {
        // This holds element by element without any face terms because the derivative acts on the
        // field and not on the test function; otherwise each element would be left with a boundary
        // contribution.
        const fem::Vector x = interpolant(s6.fes, 6, [](const fem::Vector&, int c) { return 1.0 + c; });
        fem::Vector y(x.Size());
        y = 0.0;
        curl.AddMultPA(x, y);
        EXPECT_LT(y.Normlinf(), 1e-13);
    }
    // Swapping the sign of H swaps the sign of the E rows only.
    {
        // Shows that the E rows read only H and the H rows only E. Changing a sign is exact in
        // floating point, so the results are compared for equality.
        const fem::Vector x = randomVector(6 * nd * ne, 21);
        fem::Vector xs = x, y(x.Size()), ys(x.Size());
        for (int e = 0; e < ne; e++)
            for (int i = 3 * nd; i < 6 * nd; i++)
                xs(6 * nd * e + i) = -xs(6 * nd * e + i);
        y = 0.0;
        ys = 0.0;
        curl.AddMultPA(x, y);
        curl.AddMultPA(xs, ys);
        for (int e = 0; e < ne; e++)
            for (int i = 0; i < 6 * nd; i++)
                EXPECT_EQ(ys(6 * nd * e + i), i < 3 * nd ? -y(6 * nd * e + i) : y(6 * nd * e + i));
    }
    // Layer, n = ŷ, only ψH,x: the field rows receive −∫φψH,x in Ez and nothing else; with σ = v = 0
    // the auxiliary rows stay.
    {
        DGMaxwellPmlVolumeIntegrator pml(
            {0.0, 1.0, 0.0}, std::make_shared<fem::ConstantCoefficient>(0.0),
            std::make_shared<fem::VectorConstantCoefficient>(fem::Vector(3) = 0.0));
        pml.AssemblePA(s1.fes);
        // Linear, so the space of order 2 represents it exactly.
        auto psi = [](const fem::Vector& X) { return 1.0 + X(0) - 2.0 * X(2); };
        const fem::Vector xa =
            interpolant(s6.fes, 6, [&](const fem::Vector& X, int c) { return c == 3 ? psi(X) : 0.0; });
        // The field input is random, yet neither expected output depends on it: the field rows
        // read only the auxiliary input, and with v = 0 the field drives nothing in the auxiliary
        // rows.
        const fem::Vector xf = randomVector(xa.Size(), 8);
        fem::Vector yf(xa.Size()), ya(xa.Size());
        yf = 0.0;
        ya = 0.0;
        pml.addMultTwoInput(xf, xa, yf, ya);
        const fem::Vector m = massTimes(s1.fes, psi);
        for (int e = 0; e < ne; e++)
            for (int c = 0; c < 6; c++)
                for (int d = 0; d < nd; d++) {
                    // The sign follows from n×ψ_H with n = ŷ and ψ_H along x̂: ŷ×x̂ = −ẑ.
                    EXPECT_NEAR(yf(d + nd * (c + 6 * e)), c == 2 ? -m(d + nd * e) : 0.0, 1e-13);
                    EXPECT_EQ(ya(d + nd * (c + 6 * e)), 0.0);
                }
    }
    // Layer, constant field and no auxiliary state: nothing anywhere.
    {
        auto pml = layer();
        pml->AssemblePA(s1.fes);
        const fem::Vector xf = interpolant(s6.fes, 6, [](const fem::Vector&, int c) { return 2.0 - c; });
        fem::Vector xa(xf.Size()), yf(xf.Size()), ya(xf.Size());
        xa = 0.0;
        yf = 0.0;
        ya = 0.0;
        pml->addMultTwoInput(xf, xa, yf, ya);
        // The field rows see only zeros and must be exactly zero. The auxiliary rows differentiate
        // a constant, where the terms cancel only up to rounding, hence the tolerance on the next
        // line.
        EXPECT_EQ(yf.Normlinf(), 0.0);
        EXPECT_LT(ya.Normlinf(), 1e-13);
    }
}

TEST(DGMaxwellVolume, DefaultRulesAndSizesWithoutKernels) {
    const std::string abort = fem::ABORT_PREFIX;
    const std::string curl_msg = "DGMaxwellCurlIntegrator: no fused kernel for (d1d, q1d) = (";
    struct Case {
        const char* name;
        int order, curvature;
        int d1d, q1d; // expected after AssemblePA
        bool served;
    };
    // The rows fit q1d = ⌊(2p + 3k − 1)/2⌋ + 1 for geometry order k: p = 2 on second-order
    // elements gives ⌊9/2⌋ + 1 = 5. The key (4, 8) is refused for its number of points, (7, 8)
    // already for its d1d.
    const Case cases[] = {
        {"straight p = 1", 1, 1, 2, 3, true},     {"straight p = 4", 4, 1, 5, 6, true},
        {"second order p = 2", 2, 2, 3, 5, true}, {"third order p = 3", 3, 3, 4, 8, false},
        {"straight p = 6", 6, 1, 7, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A single element, so the vectors below hold one element's 6·d1d³ or 12·d1d³ values.
        auto mesh = hexBox(1, 2, c.curvature);
        HexL2Space s6(*mesh, c.order, 6), s1(*mesh, c.order, 1);
        DGMaxwellCurlIntegrator curl;
        curl.AssemblePA(s6.fes);
        EXPECT_EQ(curl.D1D(), c.d1d);
        EXPECT_EQ(curl.Q1D(), c.q1d);
        auto pml = layer();
        pml->AssemblePA(s1.fes);
        EXPECT_EQ(pml->Q1D(), c.q1d);
        const int n = 6 * c.d1d * c.d1d * c.d1d;
        fem::Vector x(n), y(n), x12(2 * n), y12(2 * n);
        x = 1.0;
        y = 0.0;
        x12 = 1.0;
        y12 = 0.0;
        // AssemblePA accepts the sizes without kernels as well, outside errorOf; the refusal
        // belongs to the product.
        const std::string e1 = errorOf([&] { curl.AddMultPA(x, y); });
        const std::string e2 = errorOf([&] { pml->AddMultPA(x12, y12); });
        if (c.served) {
            EXPECT_EQ(e1, "");
            EXPECT_EQ(e2, "");
        } else {
            const std::string key = std::to_string(c.d1d) + ", " + std::to_string(c.q1d) + ")";
            // head cuts off the call-site trailer, which allows the whole remaining message to be
            // compared and not just a part of it.
            EXPECT_EQ(head(e1), abort + curl_msg + key + "; add the specialization.");
            EXPECT_EQ(head(e2), abort + "DGMaxwellPmlVolumeIntegrator: no fused kernel for (d1d, q1d) = (" +
                                    key +
                                    "; order > 5 unsupported on GPU (LDS limit) - use the block PML path.");
            // The refusal must come before the first write: the outputs still hold the zeros they
            // were given.
            EXPECT_EQ(y.Normlinf(), 0.0);
            EXPECT_EQ(y12.Normlinf(), 0.0);
        }
    }
    // Before AssemblePA: (0, 0), whatever the vectors; the transposes are refused.
    DGMaxwellCurlIntegrator curl;
    auto pml = layer();
    fem::Vector x, y, xa, ya;
    EXPECT_EQ(head(errorOf([&] { curl.AddMultPA(x, y); })),
              abort + curl_msg + "0, 0); add the specialization.");
    const std::string pml0 =
        abort + "DGMaxwellPmlVolumeIntegrator: no fused kernel for (d1d, q1d) = (0, 0); order > 5 "
                "unsupported on GPU (LDS limit) - use the block PML path.";
    EXPECT_EQ(head(errorOf([&] { pml->AddMultPA(x, y); })), pml0);
    // Both entry points of the layer refuse with the same text.
    EXPECT_EQ(head(errorOf([&] { pml->addMultTwoInput(x, xa, y, ya); })), pml0);
    EXPECT_EQ(
        head(errorOf([&] { curl.AddMultTransposePA(x, y); })),
        abort +
            "DGMaxwellCurlIntegrator::AddMultTransposePA is not implemented (the operator only uses Mult).");
    EXPECT_EQ(head(errorOf([&] { pml->AddMultTransposePA(x, y); })),
              abort + "DGMaxwellPmlVolumeIntegrator::AddMultTransposePA is not implemented (the operator "
                      "only uses Mult).");
}

TEST(DGMaxwellVolume, BadInputIsRefusedNamingTheIntegrator) {
    auto hexes = hexBox(1, 3);
    auto tets = fem::test::MakeBox(fem::Geometry::TETRAHEDRON, {1, 0, 0.0});
    auto quads = fem::test::MakeBox(fem::Geometry::SQUARE, {2, 0, 0.0});
    // Six components on hexahedra, as the curl expects, so that continuity is the only reason left
    // to refuse this space.
    fem::H1_FECollection h1(2, 3);
    fem::FiniteElementSpace h1space(hexes.get(), &h1, 6, fem::Ordering::byNODES);
    HexL2Space onTets(*tets, 1, 6), onQuads(*quads, 1, 6), three(*hexes, 1, 3), six(*hexes, 1, 6),
        twelve(*hexes, 1, 12);
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* expect; // part of the message
    };
    // Construction and assembly both happen inside the returned function, so errorOf catches a
    // refusal from either. The space is captured by reference and must still exist when the case
    // runs.
    auto curlOn = [](fem::FiniteElementSpace& fes) {
        return [&fes] {
            DGMaxwellCurlIntegrator c;
            c.AssemblePA(fes);
        };
    };
    auto layerOn = [](fem::FiniteElementSpace& fes) { return [&fes] { layer()->AssemblePA(fes); }; };
    const Case cases[] = {
        {"2-D mesh", curlOn(onQuads.fes),
         "DGMaxwellCurlIntegrator: Maxwell DG PA integrators require a 3D mesh"},
        {"tetrahedra", curlOn(onTets.fes), "DGMaxwellCurlIntegrator: element 0 is a Tetrahedron"},
        {"layer on tetrahedra", layerOn(onTets.fes),
         "DGMaxwellPmlVolumeIntegrator: element 0 is a Tetrahedron"},
        {"H1 space", curlOn(h1space), "is not a discontinuous (L2) space"},
        {"three components", curlOn(three.fes),
         "DGMaxwellCurlIntegrator: the space has 3 components, expected 6."},
        {"layer on six components", layerOn(six.fes),
         "DGMaxwellPmlVolumeIntegrator: the space has 6 components, expected 1 or 12."},
        {"NaN decay rate",
         [&] {
             DGMaxwellPmlVolumeIntegrator p(
                 {1.0, 0.0, 0.0}, std::make_shared<fem::FunctionCoefficient>([](const fem::Vector& X) {
                     // Only the part of the element with x > 0.5 yields NaN, so a check of a
                     // single quadrature point would not be enough to find it.
                     return X(0) > 0.5 ? std::nan("") : 1.0;
                 }),
                 driveVelocity());
             p.AssemblePA(twelve.fes);
         },
         "DGMaxwellPmlVolumeIntegrator: the decay rate is nan at a quadrature point of element"},
        {"infinite drive velocity",
         [&] {
             fem::Vector v(3);
             v = 0.0;
             v(1) = HUGE_VAL;
             DGMaxwellPmlVolumeIntegrator p({1.0, 0.0, 0.0}, decayRate(),
                                            std::make_shared<fem::VectorConstantCoefficient>(v));
             p.AssemblePA(twelve.fes);
         },
         "DGMaxwellPmlVolumeIntegrator: the drive velocity is inf at a quadrature point of element 0"},
        {"NaN normal",
         [] {
             // No assembly follows: the normal is a plain argument and is refused by the
             // constructor. The same goes for the velocity with two components below.
             DGMaxwellPmlVolumeIntegrator p({std::nan(""), 0.0, 1.0}, decayRate(), driveVelocity());
         },
         "DGMaxwellPmlVolumeIntegrator: the normal component is nan"},
        {"two-component velocity",
         [] {
             DGMaxwellPmlVolumeIntegrator p(
                 {1.0, 0.0, 0.0}, decayRate(),
                 std::make_shared<fem::VectorConstantCoefficient>(fem::Vector(2) = 1.0));
         },
         "the drive velocity has 2 components, expected 3."},
        {"short vector",
         [&] {
             DGMaxwellCurlIntegrator c;
             c.AssemblePA(six.fes);
             // One hexahedron of order 1 has 8 nodes, so six components need 48 values; x is one
             // short.
             fem::Vector x(6 * 8 - 1), y(6 * 8);
             c.AddMultPA(x, y);
         },
         "DGMaxwellCurlIntegrator::AddMultPA: vectors of sizes 47 and 48"},
        {"short layer vector",
         [&] {
             auto p = layer();
             p->AssemblePA(twelve.fes);
             // Only the auxiliary input is short, so checking just the field vectors would miss
             // it.
             fem::Vector xf(48), xa(47), yf(48), ya(48);
             p->addMultTwoInput(xf, xa, yf, ya);
         },
         "DGMaxwellPmlVolumeIntegrator::addMultTwoInput: vectors of sizes 47 and 48"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string msg = errorOf(c.run);
        EXPECT_NE(msg.find(c.expect), std::string::npos) << msg;
    }
}

TEST(DGMaxwellVolume, BatchesThreadsAndTheFormGiveTheSameBits) {
    // 343 elements with 64 nodes each, 384 values per element for six components.
    auto mesh = hexBox(7, 19);
    HexL2Space s6(*mesh, 3, 6), s1(*mesh, 3, 1);
    const int ne = mesh->GetNE(), blk = 6 * 64;
    DGMaxwellCurlIntegrator curl;
    curl.AssemblePA(s6.fes);
    auto pml = layer();
    pml->AssemblePA(s1.fes);
    const fem::Vector x = randomVector(blk * ne, 4), xa = randomVector(blk * ne, 5);
    fem::Vector one(blk * ne), three(blk * ne), one_a(blk * ne), three_a(blk * ne), one_f(blk * ne),
        three_f(blk * ne);
    one = 0.0;
    one_f = 0.0;
    one_a = 0.0;
    curl.AddMultPA(x, one);
    pml->addMultTwoInput(x, xa, one_f, one_a);
    // Three batches of unequal size, each with the slices of its elements.
    const int cuts[4] = {0, 100, 101, ne};
    for (int b = 0; b < 3; b++) {
        const int first = cuts[b], count = cuts[b + 1] - cuts[b];
        // The scope lasts for one pass of the loop. While it is active the integrators, assembled
        // for the whole mesh, take vectors holding only elements first to first + count − 1.
        fem::pa::BatchScope scope(first, count);
        // The inputs start at the batch's first element within the full vectors, while the outputs
        // are separate and start from zero, so they hold this batch's contribution alone.
        fem::Vector xb(x.GetData() + blk * first, blk * count), xab(xa.GetData() + blk * first, blk * count);
        fem::Vector yb(blk * count), yfb(blk * count), yab(blk * count);
        yb = 0.0;
        yfb = 0.0;
        yab = 0.0;
        curl.AddMultPA(xb, yb);
        pml->addMultTwoInput(xb, xab, yfb, yab);
        for (int i = 0; i < blk * count; i++) {
            three(blk * first + i) = yb(i);
            three_f(blk * first + i) = yfb(i);
            three_a(blk * first + i) = yab(i);
        }
    }
    // Equality is exact, so an element's result may not depend on its position in a batch. ASSERT
    // stops at the first mismatch instead of reporting up to 131712 of them.
    for (int i = 0; i < blk * ne; i++) {
        ASSERT_EQ(one(i), three(i));
        ASSERT_EQ(one_f(i), three_f(i));
        ASSERT_EQ(one_a(i), three_a(i));
    }

    // The PARTIAL form on 1 and 8 threads.
    fem::Device omp("omp");
    // The thread count is a setting that outlives this test. It is restored before the comparison,
    // because a failing ASSERT_EQ returns at once and would skip a later reset.
    const int saved = omp_get_max_threads();
    fem::BilinearForm pa(&s6.fes);
    // The form takes ownership of the integrator, hence the bare new.
    pa.AddDomainIntegrator(new DGMaxwellCurlIntegrator);
    // Has to precede Assemble, which then stores quadrature data and no sparse matrix, as the
    // check below confirms.
    pa.SetAssemblyLevel(fem::AssemblyLevel::PARTIAL);
    pa.Assemble();
    EXPECT_FALSE(pa.HasSpMat());
    const fem::Vector u = randomVector(s6.fes.GetVSize(), 6);
    fem::Vector y1(u.Size()), y8(u.Size());
    omp_set_num_threads(1);
    pa.Mult(u, y1);
    omp_set_num_threads(8);
    pa.Mult(u, y8);
    omp_set_num_threads(saved);
    for (int i = 0; i < u.Size(); i++)
        ASSERT_EQ(y1(i), y8(i));

    // The form through the element restriction of the six-component space, against LEGACY.
    auto small = hexBox(2, 20, 2);
    HexL2Space s2(*small, 2, 6);
    // The second form keeps the default level and sums element matrices into a sparse matrix.
    // Agreement therefore also covers the ordering of the restriction that the partial form uses
    // to gather and scatter element vectors.
    fem::BilinearForm spa(&s2.fes), legacy(&s2.fes);
    spa.AddDomainIntegrator(new DGMaxwellCurlIntegrator);
    spa.SetAssemblyLevel(fem::AssemblyLevel::PARTIAL);
    spa.Assemble();
    legacy.AddDomainIntegrator(new DGMaxwellCurlIntegrator);
    legacy.Assemble();
    legacy.Finalize();
    const fem::Vector v = randomVector(s2.fes.GetVSize(), 7);
    fem::Vector yp(v.Size()), yl(v.Size());
    spa.Mult(v, yp);
    legacy.SpMat().Mult(v, yl);
    // A tolerance instead of equality, since the two forms sum the same terms in a different
    // order.
    EXPECT_LT(relativeDifference(yp, yl), 1e-13);
}

} // namespace

} // namespace dg_maxwell_volume_test

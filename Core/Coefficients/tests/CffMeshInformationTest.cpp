/*
 * Checks the coefficients that report facts about the mesh element being evaluated: volume, aspect
 * ratio, type, order, indices, attribute and curvature. The helpers place an integration point on
 * a transformation, ask the variable for its engine and evaluate it. Small Cartesian meshes with
 * known sizes supply the expected numbers, and a hand-made flat map and a bent cube cover the
 * degenerate and curved cases. The last test checks which of these variables the function manager
 * offers by name.
 */
#include "Core/Coefficients/CffMeshInformation.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/tests/TestTransformation.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

using namespace ostrel::MeshInformation;

// The point is set before Eval, so T refers to the caller's ip, which must outlive any later use
// of T. The local engine pointer keeps the engine alive during the call.
double cffMeshInformationEvalAt(CffScalarVariableTrait const& f, fem::ElementTransformation& T,
                                fem::IntegrationPoint const& ip) {
    T.SetIntPoint(&ip);
    auto engine = f.getEngine();
    return const_cast<fem::Coefficient&>(*engine).Eval(T, ip);
}

double evalOnElement(CffScalarVariableTrait const& f, fem::Mesh const& mesh, int e) {
    fem::IsoparametricTransformation T;
    mesh.GetElementTransformation(e, &T);
    fem::IntegrationPoint ip;
    // The coordinates add up to 0.6, so the point lies inside the reference tetrahedron as well as
    // the reference cube, and it is off centre in both.
    ip.Set3(0.3, 0.2, 0.1);
    return cffMeshInformationEvalAt(f, T, ip);
}

} // namespace

TEST(CffMeshInformation, CubeAndBoxVolumesAndAspectRatios) {
    struct Case {
        double sx, sy, sz;
        fem::Element::Type type;
        double volume, aspect, elementType;
    };
    // The aspect ratio is the longest edge over the shortest: 1 × 1 × 4 gives volume 4 and ratio
    // 4. The type code expected for a hexahedron is 5.
    Case const cases[] = {
        {2, 2, 2, fem::Element::HEXAHEDRON, 8.0, 1.0, 5.0},
        {1, 1, 4, fem::Element::HEXAHEDRON, 4.0, 4.0, 5.0},
        {1, 3, 1, fem::Element::HEXAHEDRON, 3.0, 3.0, 5.0},
    };
    for (auto const& c : cases) {
        auto const mesh = fem::Mesh::MakeCartesian3D(1, 1, 1, c.type, c.sx, c.sy, c.sz);
        EXPECT_NEAR(evalOnElement(CffCellVolume(), mesh, 0), c.volume, 1e-12) << c.sx << c.sy << c.sz;
        EXPECT_NEAR(evalOnElement(CffCellAspectRatio(), mesh, 0), c.aspect, 1e-12) << c.sx << c.sy << c.sz;
        EXPECT_EQ(evalOnElement(CffElementType(), mesh, 0), c.elementType);
        EXPECT_EQ(evalOnElement(CffElementOrder(), mesh, 0), 1.0);
        EXPECT_EQ(evalOnElement(CffElementCurvature(), mesh, 0), 0.0);
    }
}

TEST(CffMeshInformation, TetrahedraSumToTheBoxAndIndicesAgree) {
    // The box measures 2 × 1 × 3, so the tetrahedra must add up to 6 however the cells are split.
    auto mesh = fem::Mesh::MakeCartesian3D(2, 1, 1, fem::Element::TETRAHEDRON, 2.0, 1.0, 3.0);
    double total = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        total += evalOnElement(CffCellVolume(), mesh, e);
        EXPECT_EQ(evalOnElement(CffElementType(), mesh, e), 4.0);
        // On this mesh the local and the global index both equal the element number.
        EXPECT_EQ(evalOnElement(CffLocalCellIndex(), mesh, e), e);
        EXPECT_EQ(evalOnElement(CffGlobalCellIndex(), mesh, e), e);
        EXPECT_EQ(evalOnElement(CffCellAttribute(), mesh, e), mesh.GetAttribute(e));
        EXPECT_EQ(evalOnElement(CffElementCurvature(), mesh, e), 0.0);
        EXPECT_EQ(ostrel::elementCurvature(mesh, e), 0.0);
    }
    EXPECT_NEAR(total, 6.0, 1e-12);
}

// A transformation carries its current integration point as state. An engine that moves it to do
// its own work must put it back, or later evaluations by the caller would use the wrong point.
TEST(CffMeshInformation, VolumeAndAspectRatioLeaveTheCallersPoint) {
    auto mesh = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::HEXAHEDRON, 1.0, 2.0, 3.0);
    fem::IsoparametricTransformation T;
    mesh.GetElementTransformation(0, &T);
    fem::IntegrationPoint ip;
    // Well away from the centre, so that a transformation left at the centre would show up in the
    // comparison below.
    ip.Set3(0.9, 0.1, 0.7);
    fem::Vector before, after;
    T.SetIntPoint(&ip);
    T.Transform(ip, before);
    cffMeshInformationEvalAt(CffCellVolume(), T, ip);
    cffMeshInformationEvalAt(CffCellAspectRatio(), T, ip);
    // Compares addresses: the caller's own point object must be set again, not a copy with equal
    // coordinates.
    EXPECT_EQ(&T.GetIntPoint(), &ip);
    T.Transform(T.GetIntPoint(), after);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(before(i), after(i));
}

TEST(CffMeshInformation, DegenerateJacobianFloorsTheSmallestEigenvalue) {
    fem::DenseMatrix A(3, 3);
    A = 0.0;
    A(0, 0) = 1.0;
    A(1, 1) = 1.0; // a flat tetrahedron: the third direction collapses
    fem::Vector b(3);
    b = 0.0;
    AffineTransformation T(A, b);
    fem::IntegrationPoint ip;
    ip.Set3(0.25, 0.25, 0.25);
    double const aspect = cffMeshInformationEvalAt(CffCellAspectRatio(), T, ip);
    EXPECT_TRUE(std::isfinite(aspect));
    // The squared stretches are 1, 1 and 0. Replacing the 0 by 1e-14 gives sqrt(1 / 1e-14) = 1e7
    // in place of a division by zero.
    EXPECT_NEAR(aspect, std::sqrt(1.0 / 1e-14), 1e-3);
}

TEST(CffMeshInformation, CurvatureOfABentSecondOrderCube) {
    auto mesh = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::HEXAHEDRON);
    // Must come before the bend. It adds the mid-edge nodes that can hold a quadratic
    // displacement; the vertices alone would not move, since x(1 − x) is 0 at x = 0 and x = 1.
    mesh.SetCurvature(2);
    EXPECT_EQ(ostrel::elementCurvature(mesh, 0), 0.0); // second order, still straight
    EXPECT_EQ(evalOnElement(CffElementOrder(), mesh, 0), 2.0);

    // z += a·x·(1 − x): vertices stay, the mid-edge nodes at x = 1/2 move by a/4; J = I at the centre.
    double const a = 0.2;
    mesh.Transform([&](fem::Vector const& x, fem::Vector& y) {
        y = x;
        y(2) += a * x(0) * (1.0 - x(0));
    });
    // With a = 0.2 the mid-edge displacement is 0.2 · 0.5 · 0.5 = 0.05, which is a / 4.
    EXPECT_NEAR(ostrel::elementCurvature(mesh, 0), a / 4, 1e-13);
    EXPECT_NEAR(evalOnElement(CffElementCurvature(), mesh, 0), a / 4, 1e-13);

    // On boundary transformations the measure is that of the boundary element itself: the faces along
    // x carry the bend, the faces x = 0 and x = 1 stay straight.
    int bent = 0, straight = 0;
    // Of the six faces, those at constant y or z contain the x direction and bend, which makes
    // four. The two at x = 0 and x = 1 have no displacement at all. A face matching neither value
    // fails by name.
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        fem::IsoparametricTransformation T;
        mesh.GetBdrElementTransformation(b, &T);
        ASSERT_EQ(T.ElementType, fem::ElementTransformation::BDR_ELEMENT);
        fem::IntegrationPoint ip;
        ip.Set2(0.5, 0.5);
        double const curvature = cffMeshInformationEvalAt(CffElementCurvature(), T, ip);
        // The type is also that of the boundary element: 3 for these quadrilaterals, not the 5 of
        // the cube behind them.
        EXPECT_EQ(cffMeshInformationEvalAt(CffElementType(), T, ip), 3.0) << "boundary element " << b;
        if (std::abs(curvature - a / 4) < 1e-13)
            ++bent;
        else if (curvature == 0.0)
            ++straight;
        else
            ADD_FAILURE() << "boundary element " << b << " curvature " << curvature;
    }
    EXPECT_EQ(bent, 4);
    EXPECT_EQ(straight, 2);
}

TEST(CffMeshInformation, TraitsAndRegistration) {
    CffCellVolume const volume;
    EXPECT_EQ(to_string(volume.getDimension()), "m³");
    EXPECT_EQ(volume.getFieldSupport(), FieldSupport::Cell);
    EXPECT_TRUE(CffElementCurvature().isInternalOnly());
    ostrel::require_reentrant(*CffCellAspectRatio().getEngine(), "test");

    CoefficientFunctionManager const manager;
    for (std::string const name : {"Cell Attribute", "Cell Volume", "Cell Aspect Ratio", "Element Order",
                                   "Element Type", "Local Cell Index", "Global Cell Index"}) {
        // Asserted rather than expected, because the next line dereferences the looked-up
        // function.
        ASSERT_TRUE(manager.hasCffScalar(name)) << name;
        EXPECT_EQ(manager.getCffScalar(name)->getFieldSupport(), FieldSupport::Cell) << name;
    }
    // Curvature is internal only, so it must be missing both from lookup by name and from the
    // listing.
    EXPECT_FALSE(manager.hasCffScalar("Element Curvature"));
    auto const list = manager.listFunctions();
    EXPECT_TRUE(std::none_of(list.begin(), list.end(),
                             [](auto const& p) { return p.name.find("Curvature") != std::string::npos; }));
}

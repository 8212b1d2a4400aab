/*
 * Checks coefficient functions that are built from other functions or from the geometry: vectors
 * given in cylindrical components, vectors assembled from three scalars, and the boundary normal.
 * A test builds a function, takes its engine and evaluates it at one point through evalAt, then
 * compares with expectNear. pointAt collapses the reference element onto one world point, so case
 * tables can state world coordinates directly. The save tests compare the JSON of a function with
 * that of its restored copy, and errorOf turns an exception into text that can be searched.
 */
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffCylindricalCoordinate.hpp"
#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/CffRunState.hpp"
#include "Core/Coefficients/CffTimeFunctions.hpp"
#include "Core/Coefficients/CffVectorComponent.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/tests/TestTransformation.hpp"
#include "Core/Serialization/Serialization.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom.hpp"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

namespace {

using ostrel::Types::RigidTransform;
using Vec3 = std::array<double, 3>;

/// Every reference point maps to `x`.
AffineTransformation pointAt(Vec3 const& x) {
    fem::DenseMatrix A(3, 3);
    // With a zero matrix the reference point drops out: A*(0.2, 0.3, 0.1) + b = b. The Jacobian is
    // zero too, so such a transformation has no normal.
    A = 0.0;
    fem::Vector b(3);
    for (int i = 0; i < 3; ++i)
        b(i) = x[static_cast<std::size_t>(i)];
    return AffineTransformation(A, b);
}

Vec3 evalAt(fem::VectorCoefficient const& engine, fem::ElementTransformation& T) {
    fem::IntegrationPoint ip;
    // The point lies inside the reference tetrahedron (its coordinates sum to 0.6) and also inside
    // the unit square and segment used by the normal test.
    ip.Set3(0.2, 0.3, 0.1);
    T.SetIntPoint(&ip);
    fem::Vector V(3);
    // Eval is non-const while getEngine returns a pointer to const, hence the cast.
    const_cast<fem::VectorCoefficient&>(engine).Eval(V, T, ip);
    return {V(0), V(1), V(2)};
}

Vec3 evalAt(fem::VectorCoefficient const& engine, Vec3 const& x) {
    auto T = pointAt(x);
    return evalAt(engine, T);
}

// The tolerance is absolute. Near 10 neighbouring doubles are about 1.8e-15 apart, so a value of
// that size has to match exactly.
void expectNear(Vec3 const& a, Vec3 const& b, std::string const& what) {
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(a[i], b[i], 1e-15) << what << " component " << i;
}

std::shared_ptr<CffConstantVector> constant(double x, double y, double z) {
    return std::make_shared<CffConstantVector>(x, y, z);
}

template <class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (std::exception const& e) {
        return e.what();
    }
    // Contains none of the searched message parts, so a call that fails to throw makes the test
    // fail.
    return "(no error)";
}

} // namespace

// The child's components are read as radial, azimuthal and axial in the transform's local frame,
// and the result is expected in world axes.
TEST(CffCylindricalCoordinate, CylindricalComponentsInWorldAxes) {
    RigidTransform const identity;
    RigidTransform shifted;
    shifted.translation = FixedVector(1, 1, 0);
    RigidTransform halfTurn;
    halfTurn.rotation(0, 0) = -1.0;
    halfTurn.rotation(1, 1) = -1.0;
    RigidTransform tilted; // local z along world x: R columns are the local axes in world components
    // The identity's diagonal has to be cleared first, since only three entries are set below.
    tilted.rotation = FixedMatrix::Null;
    tilted.rotation(1, 0) = 1.0;
    tilted.rotation(2, 1) = 1.0;
    tilted.rotation(0, 2) = 1.0;
    struct Case {
        char const* what;
        RigidTransform transform;
        Vec3 child, point, expected;
    };
    // At (0, 2, 0) the radial direction is +y and the azimuthal one -x. On the axis no radial
    // direction exists, and the child's components are expected unchanged. "translated" reduces to
    // (0, 2, 0) after subtracting (1, 1, 0). In "half turn" the world point (2, 0, 0) is local
    // (-2, 0, 0), whose outward direction is world +x again. In "tilted radial" the point (9, 0,
    // 3) has local coordinates (0, 3, 9), so radial is local y, which is world z.
    Case const cases[] = {
        {"radial", identity, {1, 0, 0}, {0, 2, 0}, {0, 1, 0}},
        {"radial behind", identity, {1, 0, 0}, {-3, 0, 5}, {-1, 0, 0}},
        {"azimuthal", identity, {0, 1, 0}, {0, 2, 0}, {-1, 0, 0}},
        {"on the axis", identity, {0.5, 2, 3}, {0, 0, 7}, {0.5, 2, 3}},
        {"translated", shifted, {1, 0, 0}, {1, 3, 0}, {0, 1, 0}},
        {"half turn", halfTurn, {1, 0, 0}, {2, 0, 0}, {1, 0, 0}},
        {"axial", tilted, {0, 0, 1}, {4, -1, 2}, {1, 0, 0}},
        {"tilted radial", tilted, {1, 0, 0}, {9, 0, 3}, {0, 0, 1}},
    };
    for (auto const& c : cases) {
        CffCylindricalCoordinate const f(c.transform, constant(c.child[0], c.child[1], c.child[2]));
        expectNear(evalAt(*f.getEngine(), c.point), c.expected, c.what);
    }
}

TEST(CffCylindricalCoordinate, SaveRestoreAndAMissingChild) {
    RigidTransform transform;
    // The matrix is no longer a rotation, which does not matter for storage. Row 0, column 1 must
    // appear under the key "XY".
    transform.rotation(0, 1) = 5.0;
    transform.translation = FixedVector(1, 2, 3);
    CffCylindricalCoordinate const f(transform, constant(1, 0, 0));
    Properties saved;
    f.save(saved);
    EXPECT_EQ(saved.getJson()["Transform"]["Rotation"]["XY"], 5.0);
    EXPECT_EQ(saved.getJson()["Vector"]["ClassName"], "CffConstantVector");
    auto const restored = std::dynamic_pointer_cast<CffCylindricalCoordinate>(
        Serialization::create("CffCylindricalCoordinate", saved));
    ASSERT_TRUE(restored);
    Properties again;
    restored->save(again);
    // Comparing the whole dumps covers the transform and the nested child together.
    EXPECT_EQ(again.getJson().dump(), saved.getJson().dump());

    EXPECT_NE(errorOf([] { CffCylindricalCoordinate(RigidTransform{}, nullptr); }).find("none was given"),
              std::string::npos);
    Properties childless = saved;
    childless.getJson()["Vector"] = nullptr;
    // The braces matter: with parentheses the statement would declare a new variable named
    // `childless` instead of passing the properties to the constructor.
    EXPECT_NE(errorOf([&] { CffCylindricalCoordinate{childless}; }).find("none was given"),
              std::string::npos);
    CffCylindricalCoordinate kept(RigidTransform{}, constant(0, 0, 1));
    EXPECT_NE(errorOf([&] { kept.load(childless); }).find("none was given"), std::string::npos);
    // A load that throws must leave the earlier child in place: the axial child (0, 0, 1) still
    // comes out.
    expectNear(evalAt(*kept.getEngine(), {1, 0, 0}), {0, 0, 1}, "kept child");
}

TEST(CffVectorComponent, ComponentsEngineAndRoundTrip) {
    auto time = std::make_shared<CffTime>(0.0);
    auto manager = std::make_shared<CoefficientFunctionManager>();
    manager->registerCff(time);
    auto const x = std::make_shared<CffConstantScalar>(1.0);
    auto const z = std::make_shared<CffConstantScalar>(-1.0);
    CffVectorComponent const constants(x, std::make_shared<CffConstantScalar>(0.0), z);
    expectNear(evalAt(*constants.getEngine(), {3, 4, 5}), {1, 0, -1}, "constants");

    // getEngine takes no manager, so this local class carries one to give the time table access to
    // the registered time.
    class Timed : public CffScalarVariableInputTrait {
    public:
        explicit Timed(std::shared_ptr<CoefficientFunctionManager> m)
            : CffScalarVariableInputTrait("Timed"), manager(std::move(m)) {}
        std::string_view getName() const override { return "Timed"; }
        std::shared_ptr<fem::Coefficient const> getEngine() const override {
            // The table is a temporary that is gone before the engine is evaluated, so the engine
            // must not depend on it.
            return CffTimeTable({0, 1}, {0, 10}).makeEngine(*manager);
        }
        void load(Properties const&) override {}
        void save(Properties&) const override {}

    private:
        std::shared_ptr<CoefficientFunctionManager> manager;
    };
    CffVectorComponent const timed(x, std::make_shared<Timed>(manager), z);
    // The engine is taken once, before the time changes; both results below come from it, so it
    // has to read the time at evaluation. The table runs from 0 at t = 0 to 10 at t = 1, which
    // gives 5 at t = 0.5.
    auto const engine = timed.getEngine();
    time->setValue(0.5);
    expectNear(evalAt(*engine, {0, 0, 0}), {1, 5, -1}, "t = 0.5");
    time->setValue(1.0);
    expectNear(evalAt(*engine, {0, 0, 0}), {1, 10, -1}, "t = 1");

    // Three different classes, so restoring has to pick the type of a component from its own
    // ClassName.
    CffVectorComponent const mixed(std::make_shared<CffExpressionScalar>("2*pi"),
                                   std::make_shared<CffSinusoidal>(1, 2, 3),
                                   std::make_shared<CffConstantScalar>(4.0));
    Properties saved;
    mixed.save(saved);
    EXPECT_EQ(saved.getJson()["x"]["ClassName"], "CffExpressionScalar");
    EXPECT_EQ(saved.getJson()["y"]["ClassName"], "CffSinusoidal");
    EXPECT_EQ(saved.getJson()["z"]["ClassName"], "CffConstantScalar");
    auto const restored =
        std::dynamic_pointer_cast<CffVectorComponent>(Serialization::create("CffVectorComponent", saved));
    ASSERT_TRUE(restored);
    Properties again;
    restored->save(again);
    EXPECT_EQ(again.getJson().dump(), saved.getJson().dump());

    EXPECT_NE(errorOf([&] { CffVectorComponent(x, nullptr, z); }).find("component \"y\" is missing"),
              std::string::npos);
    Properties partial = saved;
    partial.getJson()["z"] = nullptr;
    EXPECT_NE(errorOf([&] { CffVectorComponent{partial}; }).find("component \"z\" is missing"),
              std::string::npos);
}

TEST(CffBoundaryNormal, UnitNormalFollowsTheParametrisation) {
    struct Case {
        std::vector<Vec3> nodes;
        Vec3 normal;
    };
    // The normal is the cross product of the two parameter directions. In the first face (2, 0, 0)
    // x (0, 2, 0) = (0, 0, 4) gives +z; the second lists the same corners the other way round and
    // gives -z. In the third (0, 3, 0) x (0, 0, 3) = (9, 0, 0) gives +x.
    Case const cases[] = {
        {{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}}, {0, 0, 1}},
        {{{0, 0, 0}, {0, 2, 0}, {2, 2, 0}, {2, 0, 0}}, {0, 0, -1}},
        {{{0, 0, 1}, {0, 3, 1}, {0, 3, 4}, {0, 0, 4}}, {1, 0, 0}},
    };
    CffBoundaryNormal const normal;
    EXPECT_EQ(normal.getName(), "BoundaryNormal");
    for (auto const& c : cases) {
        fem::IsoparametricTransformation T;
        T.SetGeometry(fem::Geometry::SQUARE);
        fem::DenseMatrix points(3, 4);
        for (int k = 0; k < 4; ++k)
            for (int r = 0; r < 3; ++r)
                points(r, k) = c.nodes[static_cast<std::size_t>(k)][static_cast<std::size_t>(r)];
        T.SetPointMat(points);
        expectNear(evalAt(*normal.getEngine(), T), c.normal, "face");
    }
    fem::IsoparametricTransformation edge;
    edge.SetGeometry(fem::Geometry::SEGMENT);
    // One column per node: a segment from (0, 0) to (3, 0) in the plane.
    fem::DenseMatrix points(2, 2);
    points(0, 0) = 0;
    points(1, 0) = 0;
    points(0, 1) = 3;
    points(1, 1) = 0;
    edge.SetPointMat(points);
    // In 2D the tangent (tx, ty) is turned to (ty, -tx): (3, 0) becomes (0, -3), normalised to (0,
    // -1). The third component must be filled with 0.
    expectNear(evalAt(*normal.getEngine(), edge), {0, -1, 0}, "edge");
}

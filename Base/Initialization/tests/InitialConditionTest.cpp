/*
 * Checks how a starting value reaches a field variable, by filling the variable with known
 * numbers, initialising it and reading its degrees of freedom back. The constant cases compare a
 * direct write onto the dofs with the library's own projection, on tetrahedra and hexahedra and
 * over several element families. A small user-defined function drives the general projection path,
 * since its engine is not the constant one. The remaining tests cover replacing the function, the
 * saved JSON form, and restores that must throw or leave the condition without a function.
 */
#include "Base/Initialization/InitialCondition.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Fem/fem/fe_coll.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using ostrel::Base::Initialization::InitialCondition;

/// A user function: u = x + 2y.
class UserFunction : public CffScalarVariableInputTrait {
public:
    struct Engine : ostrel::ScalarEngine<Engine> {
        double evaluate(fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
            // Transform turns the reference point ip into physical coordinates, so the function is
            // evaluated in mesh space: at (1, 0.5, 0) it gives 2.
            fem::Vector x(3);
            T.Transform(ip, x);
            return x(0) + 2.0 * x(1);
        }
    };
    UserFunction() : CffScalarVariableInputTrait("UserFunction") {}
    std::string_view getName() const override { return "user"; }
    // This engine is not the constant's type, so initialize goes through ProjectCoefficient
    // instead of writing dofs directly.
    std::shared_ptr<fem::Coefficient const> getEngine() const override { return std::make_shared<Engine>(); }
    void load(const Properties&) override {}
    void save(Properties& properties) const override {
        properties.save("ClassName", std::string("UserFunction"));
    }
};

// Declaration order matters: the space keeps pointers to the mesh and the collection, and the
// variable is built on the space, so each must be constructed before and destroyed after its user.
class Initial : public testing::Test {
protected:
    fem::Mesh mesh = meshtest::box(2, 2, 2, true);
    fem::H1_FECollection collection{2, 3};
    fem::FiniteElementSpace space{&mesh, &collection};
    GfVariable variable{space};
};

TEST_F(Initial, ConstantsAndFunctionsAreProjectedOntoEveryDof) {
    // A nonzero start shows that the zeros read below were written by initialize and were not
    // there already.
    variable.getGridFunction() = 7.0;
    InitialCondition(0.0).initialize(variable);
    EXPECT_EQ(variable.getGridFunction().Normlinf(), 0.0);

    InitialCondition condition(1.0);
    condition.setInitialCondition(std::make_shared<UserFunction>());
    condition.initialize(variable);
    // The H1 space numbers its vertex dofs first, so dof v belongs to vertex v. The function is
    // linear and the elements quadratic, so only rounding separates the two sides.
    for (int v = 0; v < mesh.GetNV(); ++v) {
        const fem::Vector x(mesh.GetVertex(v), 3);
        EXPECT_NEAR(variable.getGridFunction()(v), x(0) + 2.0 * x(1), 1e-13);
    }
}

// A constant is set straight onto the dofs of nodal spaces; every space must end up exactly as the
// element-by-element projection leaves it, the dofs of no element (the extra vertex) included.
TEST(InitialConstant, EqualsTheProjectionOnEverySpace) {
    struct Case {
        const char* name;
        // A factory, so each mesh type gets a collection of its own, living as long as the space
        // built on it.
        std::function<std::unique_ptr<fem::FiniteElementCollection>()> collection;
        // With two components the direct write declines and initialize falls back to the
        // projection.
        int vdim;
    };
    const Case cases[] = {
        {"H1 P1", [] { return std::make_unique<fem::H1_FECollection>(1, 3); }, 1},
        {"H1 P3", [] { return std::make_unique<fem::H1_FECollection>(3, 3); }, 1},
        {"H1 P2 Bernstein",
         [] { return std::make_unique<fem::H1_FECollection>(2, 3, fem::BasisType::Positive); }, 1},
        {"H1 P2 two components", [] { return std::make_unique<fem::H1_FECollection>(2, 3); }, 2},
        {"L2 P2 Gauss-Lobatto",
         [] { return std::make_unique<fem::L2_FECollection>(2, 3, fem::BasisType::GaussLobatto); }, 1},
        {"L2 P1 integral map",
         [] {
             // The integral map is not a VALUE map, so this case also takes the fallback.
             return std::make_unique<fem::L2_FECollection>(1, 3, fem::BasisType::GaussLegendre,
                                                           fem::FiniteElement::INTEGRAL);
         },
         1},
    };
    for (const bool tets : {true, false}) {
        fem::Mesh mesh = meshtest::box(2, 1, 1, tets, 1.0, 0.5, 0.5);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tets ? " on tetrahedra" : " on hexahedra"));
            const auto collection = c.collection();
            fem::FiniteElementSpace space(&mesh, collection.get(), c.vdim);
            GfVariable variable{space};
            fem::GridFunction projected(&space);
            // Both fields start from the same distinct negative values (dof 0 holds -1, dof 4
            // holds -5), so a dof that only one of the two paths writes shows up as a difference.
            for (int i = 0; i < projected.Size(); ++i)
                projected(i) = variable.getGridFunction()(i) = -1.0 - i; // what no element overwrites
            // 0.1 + 0.2 has no short exact binary form, and the comparison below is exact, so even
            // a last-bit difference between the two paths fails.
            fem::ConstantCoefficient value(0.1 + 0.2);
            projected.ProjectCoefficient(value);
            InitialCondition(0.1 + 0.2).initialize(variable);
            for (int i = 0; i < projected.Size(); ++i)
                ASSERT_EQ(variable.getGridFunction()(i), projected(i)) << "dof " << i;
        }
    }
}

// A vertex of no element keeps its value, as under the projection.
TEST(InitialConstant, ADofOfNoElementKeepsItsValue) {
    // Dimension 3, room for five vertices and one element; the tetrahedron uses vertices 0 to 3.
    fem::Mesh mesh(3, 5, 1);
    mesh.AddVertex(0.0, 0.0, 0.0);
    mesh.AddVertex(1.0, 0.0, 0.0);
    mesh.AddVertex(0.0, 1.0, 0.0);
    mesh.AddVertex(0.0, 0.0, 1.0);
    mesh.AddVertex(5.0, 5.0, 5.0); // in no element
    mesh.AddTet(0, 1, 2, 3);
    // The topology has to be built before Finalize, which works on it.
    mesh.FinalizeTopology(true);
    mesh.Finalize(false, true);
    fem::H1_FECollection collection(1, 3);
    fem::FiniteElementSpace space(&mesh, &collection);
    GfVariable variable{space};
    variable.getGridFunction() = 7.0;
    InitialCondition(2.0).initialize(variable);
    // At order 1 the dofs are exactly the vertices, so dofs 0 to 3 are the tetrahedron's and dof 4
    // is the lone vertex.
    for (int v = 0; v < 4; ++v)
        EXPECT_EQ(variable.getGridFunction()(v), 2.0);
    EXPECT_EQ(variable.getGridFunction()(4), 7.0);
}

TEST_F(Initial, TheLastSettingWinsAndReleasesTheFunction) {
    InitialCondition condition(1.0);
    auto user = std::make_shared<UserFunction>();
    // A weak pointer observes the function without keeping it alive, so once user is reset, expiry
    // tells whether the condition still owns it.
    const std::weak_ptr<UserFunction> watch = user;
    condition.setInitialCondition(user);
    user.reset();
    EXPECT_FALSE(watch.expired()) << "shared, not copied";
    condition.setConstant(300.0);
    EXPECT_TRUE(watch.expired());
    condition.initialize(variable);
    // Equal minimum and maximum prove that every dof holds 300.
    EXPECT_EQ(variable.getGridFunction().Min(), 300.0);
    EXPECT_EQ(variable.getGridFunction().Max(), 300.0);
}

TEST_F(Initial, SavedFormAndRestore) {
    InitialCondition condition(2.5);
    Properties saved;
    condition.save(saved);
    // The dump lists keys alphabetically, so CffScalar comes first although save writes ClassName
    // first.
    EXPECT_EQ(
        saved.getJson().dump(),
        R"({"CffScalar":{"ClassName":"CffConstantScalar","Value":2.5},"ClassName":"InitialCondition"})");
    const InitialCondition restored(saved);
    ASSERT_TRUE(restored.getInitialCondition());
    EXPECT_EQ(restored.getInitialCondition()->getClassName(), "CffConstantScalar");
    restored.initialize(variable);
    EXPECT_EQ(variable.getGridFunction().Max(), 2.5);
    EXPECT_EQ(variable.getGridFunction().Min(), 2.5);
}

TEST_F(Initial, BadSavedFormsAreRefused) {
    EXPECT_ANY_THROW(
        InitialCondition(Properties(nlohmann::json::parse(R"({"ClassName":"InitialCondition"})"))))
        << "a missing key";
    // A well-formed object of a vector class, placed where a scalar function is expected: it fails
    // on its kind, not its format.
    Properties vector;
    CffConstantVector(1.0, 2.0, 3.0).save(vector);
    Properties wrongKind;
    wrongKind.save("CffScalar", vector.getJson());
    try {
        // Braces are needed: with parentheses this statement would declare a variable named
        // wrongKind instead of constructing a temporary.
        InitialCondition{wrongKind};
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not restore object of type \"CffConstantVector\".");
    }
    EXPECT_ANY_THROW(InitialCondition(Properties(nlohmann::json::parse(R"({"CffScalar":{"Value":1}})"))))
        << "no class name";

    // A null entry is accepted, unlike an absent key. It leaves no function, is saved as null
    // again, and makes only initialize throw, before any dof is touched.
    const InitialCondition empty(Properties(nlohmann::json::parse(R"({"CffScalar":null})")));
    EXPECT_FALSE(empty.getInitialCondition());
    Properties saved;
    empty.save(saved);
    EXPECT_TRUE(saved.getJson()["CffScalar"].is_null());
    variable.getGridFunction() = 4.0;
    EXPECT_THROW(empty.initialize(variable), std::runtime_error);
    EXPECT_EQ(variable.getGridFunction().Min(), 4.0) << "the variable is left alone";
}

} // namespace

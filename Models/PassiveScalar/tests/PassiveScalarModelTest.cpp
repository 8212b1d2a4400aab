// The passive-scalar model on coarse meshes: steady profiles, conservation and sources, the region's
// isolation, inner iterations, its forms, refusals, persistence and mesh changes.
#include "Models/PassiveScalar/tests/PassiveScalarTestSupport.hpp"

#include "Core/Coefficients/CffLocalElementSize.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/MeshUtilities.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/dgmassinv.hpp"
#include "Fem/fem/linearform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace pstest;

namespace {

double const pi = M_PI;

// Keeps the order of the forms, because the test that uses it compares whole vectors: a form added
// in another place fails just like a missing one.
std::vector<std::string> names(auto const& forms) {
    std::vector<std::string> result;
    for (auto const& form : forms)
        result.emplace_back(form->getName());
    return result;
}

bool allFinite(fem::Vector const& v) {
    for (int i = 0; i < v.Size(); ++i)
        if (!std::isfinite(v(i))) return false;
    return true;
}

// Returns the message of a std::exception, or an empty string if f returns normally. A comparison
// with an expected message therefore also fails when nothing was thrown. Exceptions of other types
// pass through to the test framework.
std::string errorOf(std::function<void()> const& f) {
    try {
        f();
    } catch (std::exception const& error) {
        return error.what();
    }
    return "";
}

/// The velocity tangent to every wall of the unit cube.
std::shared_ptr<PassiveScalarAdvectionCondition> swirl() {
    // The first component vanishes at x = 0 and x = 1, the second at y = 0 and y = 1. The
    // divergence is π cos(πx)cos(πy) − π cos(πx)cos(πy) = 0, so the flow neither compresses nor
    // thins the scalar.
    auto q = std::make_shared<VectorFunction>([](fem::Vector const& x, fem::Vector& v) {
        v(0) = std::sin(pi * x(0)) * std::cos(pi * x(1));
        v(1) = -std::cos(pi * x(0)) * std::sin(pi * x(1));
    });
    return std::make_shared<PassiveScalarAdvectionCondition>("swirl", everywhere(), q);
}

/// The unit cube with attribute 2 on the elements with x < 1/2.
fem::Mesh twoRegions(int n) {
    // n has to be even and at least 2, so that n / 2 is exact and the plane x = 1/2 falls between
    // two layers. With n = 4 the layer centres are at 0.125, 0.375, 0.625 and 0.875, and the first
    // two layers get attribute 2.
    fem::Mesh mesh = meshtest::box(n, n / 2, n / 2);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Vector centre;
        mesh.GetElementCenter(e, centre);
        if (centre(0) < 0.5) mesh.SetAttribute(e, 2);
    }
    // SetAttribute changes single elements only; this call rebuilds the mesh's list of attributes
    // in use, which would otherwise not contain 2.
    mesh.SetAttributes();
    return mesh;
}

} // namespace

TEST(PassiveScalarModel, UnknownTimeIntegrationTypeIsRefused) {
    EXPECT_EQ(toString(TimeIntegrationType::Explicit), "Explicit");
    EXPECT_EQ(toString(TimeIntegrationType::Implicit), "Implicit");
    // The cast makes a value outside the two enumerators tested above, which is the only way to
    // reach the refusal from typed code.
    EXPECT_EQ(errorOf([] { toString(static_cast<TimeIntegrationType>(7)); }), "Unknown TimeIntegrationType");
    EXPECT_EQ(errorOf([] { timeIntegrationTypeFromString("Sideways"); }), "Unknown TimeIntegrationType");
    EXPECT_THROW(PassiveScalarModel(everywhere(), 0, TimeIntegrationType::Explicit), std::invalid_argument);
}

// A client sees the model's panel: its title and no widgets.
TEST(PassiveScalarModel, PropertiesPanelIsVisibleAndTitled) {
    PassiveScalarModel const model(everywhere(), 1, TimeIntegrationType::Explicit);
    EXPECT_TRUE(model.isPropertiesPanelVisible());
    PropertiesPanel const panel = model.getPropertiesPanel();
    EXPECT_EQ(panel.getTitle(), "Passive Scalar Model");
    EXPECT_TRUE(panel.getProperties().getJson().empty()) << panel.getProperties().getJson().dump();
}

// Diffusion only, 0 at x = 0 and 1 at x = 1: the linear profile is in every space, and it is what the
// interior-penalty system gives (a sign error in the value condition's terms gives anything else).
TEST(PassiveScalarModel, SteadyDiffusionGivesTheLinearProfile) {
    for (bool tets : {false, true}) {
        ScalarCase c(meshtest::box(3, 2, 2, tets), 1, TimeIntegrationType::Explicit);
        c.model->addMaterial(material(0.7));
        c.model->addCondition(value(boundary({xLow}), 0.0, "cold"));
        c.model->addCondition(value(boundary({xHigh}), 1.0, "hot"));
        c.initialize();
        // value() throws if solve returned nothing, so a missing result fails the test too. The
        // first change has to be clearly above zero, otherwise the small second change below would
        // also be met by a solve that does nothing.
        double const first = c.model->solve().value();
        EXPECT_GT(first, 0.1);
        EXPECT_LT(c.l2Error([](fem::Vector const& x) { return x(0); }), 1e-10) << "tets " << tets;
        // Solved: the next solve changes nothing, so a steady runner stops.
        EXPECT_LT(c.model->solve().value(), 1e-10);
    }
}

// A square gives the profile of the cube: the space follows the mesh's dimension.
TEST(PassiveScalarModel, TwoDimensionalMeshGivesTheSameProfile) {
    fem::Mesh square = fem::Mesh::MakeCartesian2D(4, 2, fem::Element::QUADRILATERAL, false, 1.0, 1.0);
    ScalarCase c(square, 2, TimeIntegrationType::Implicit);
    c.model->addMaterial(material(1.0));
    // MakeCartesian2D numbers the sides of the rectangle 1 bottom, 2 right, 3 top and 4 left. The
    // 0 therefore sits at x = 0 and the 1 at x = 1, as in the test on the cube.
    c.model->addCondition(value(boundary({4}), 0.0, "left"));
    c.model->addCondition(value(boundary({2}), 1.0, "right"));
    c.initialize();
    EXPECT_EQ(c.model->getFeSpace()->GetMesh()->Dimension(), 2);
    c.model->solve();
    EXPECT_LT(c.l2Error([](fem::Vector const& x) { return x(0); }), 1e-10);
    // The exact solution is c = x, so the value at x = 0.3 is 0.3 whatever y is. This reads the
    // field at one point, independently of the L2 norm above.
    EXPECT_NEAR(c.at(0.3, 0.4, 0.0), 0.3, 1e-10);
}

// A velocity tangent to every wall with diffusion and no value condition: nothing enters or leaves.
TEST(PassiveScalarModel, ClosedBoxConservesTheScalar) {
    for (auto type : {TimeIntegrationType::Explicit, TimeIntegrationType::Implicit}) {
        ScalarCase c(meshtest::box(4, 4, 1), 2, type);
        c.model->addMaterial(material(0.01));
        c.model->addCondition(swirl());
        // The field is quadratic and the order is 2, so the space holds it exactly. Its integral
        // over the unit cube is 1 + 1/2 + 1/6 = 5/3, which makes the permitted drift about 1.7e-12
        // after 100 steps.
        c.setInitial([](fem::Vector const& x) { return 1.0 + x(0) + 0.5 * x(1) * x(1); });
        c.unsteady(0.01);
        double const start = c.integral();
        c.advance(100);
        EXPECT_NEAR(c.integral(), start, 1e-12 * std::abs(start)) << toString(type);
        // Without this check a model that leaves the scalar untouched would pass as conserving it.
        EXPECT_GT(c.l2Error([](fem::Vector const& x) { return 1.0 + x(0) + 0.5 * x(1) * x(1); }), 1e-3)
            << "the swirl moved nothing";
    }
}

TEST(PassiveScalarModel, ConstantSourceRaisesTheTotalByItsRate) {
    for (auto type : {TimeIntegrationType::Explicit, TimeIntegrationType::Implicit}) {
        ScalarCase c(meshtest::box(2, 2, 2), 1, type);
        c.model->addMaterial(material(0.1));
        c.model->addCondition(swirl());
        c.model->addCondition(source(2.0));
        c.setInitial([](fem::Vector const& x) { return x(0) * x(1); });
        c.unsteady(0.01);
        double before = c.integral();
        for (int step = 0; step < 5; ++step) {
            c.advance(1);
            double const now = c.integral();
            // The source of 2 acts on a volume of 1 for Δt = 0.01, so each step has to add 0.02.
            // Diffusion and the swirl only move the scalar about inside the closed box. Comparing
            // step by step keeps opposite errors in two steps from cancelling.
            EXPECT_NEAR(now - before, 2.0 * 0.01, 1e-12) << toString(type) << " step " << step;
            before = now;
        }
    }
}

// Only a source: every stage sees the same b, so one step adds Δt M⁻¹ b exactly.
TEST(PassiveScalarModel, ExplicitStepWithOnlyASourceAddsTheLoad) {
    ScalarCase c(meshtest::box(2, 2, 1), 2, TimeIntegrationType::Explicit);
    auto s =
        std::make_shared<ScalarFunction>([](fem::Vector const& x) { return 1.0 + x(0) - 2.0 * x(1) * x(2); });
    c.model->addCondition(std::make_shared<PassiveScalarSourceCondition>("s", everywhere(), s));
    c.setInitial([](fem::Vector const& x) { return x(2); });
    // 0.125 is a power of two, so multiplying the increment by Δt adds no rounding error and the
    // tolerance below can be tight.
    c.unsteady(0.125);
    c.advance(1);
    // A copy is needed, since the next advance overwrites the vector that c.c() refers to.
    fem::Vector const before(c.c());
    c.advance(1);
    // The load, assembled as the model does.
    WeakFormManager& forms = c.model->getWeakFormManager();
    // The load vector can be read only after assemble and finalize. DGMassInverse then applies M⁻¹
    // element by element, which is possible because the discontinuous space couples no two
    // elements through the mass matrix.
    forms.getField(0).assemble();
    forms.getField(0).finalize();
    fem::Vector increment(before.Size());
    fem::DGMassInverse inverse(*c.model->getFeSpace());
    inverse.Mult(forms.getField(0).getLinearForm(), increment);
    forms.getField(0).update();
    for (int i = 0; i < before.Size(); ++i)
        EXPECT_NEAR(c.c()(i), before(i) + 0.125 * increment(i), 1e-13) << i;
}

// A model on one attribute of two: the dofs of the other keep their values bit for bit, and no form
// of the model reaches them.
TEST(PassiveScalarModel, DofsOutsideTheRegionNeverChange) {
    Marker const region(Where::Volume, {1});
    // Run 0 is an explicit unsteady case, run 1 an implicit unsteady one and run 2 a steady solve
    // with the implicit type. The region with attribute 1 is the half x > 1/2, so the value
    // condition at x = 1 lies on its boundary.
    for (int run = 0; run < 3; ++run) {
        bool const steady = run == 2;
        auto const type = run == 0 ? TimeIntegrationType::Explicit : TimeIntegrationType::Implicit;
        ScalarCase c(twoRegions(4), 2, type, region);
        c.model->addMaterial(material(0.2, region));
        c.model->addCondition(advection(1.0, 0.5, 0.0, region));
        c.model->addCondition(source(3.0, region));
        c.model->addCondition(value(boundary({xHigh}), 1.0));
        c.setInitial([](fem::Vector const& x) { return 1.0 + x(0) + x(1) * x(2); });
        fem::Vector initial;
        // The reference state is copied after the set-up and before the first solve or step. A
        // difference found later therefore comes from solving, not from projecting the initial
        // condition.
        if (steady) {
            c.initialize();
            initial = c.c();
            c.model->solve();
        } else {
            c.unsteady(0.01);
            initial = c.c();
            c.advance(3);
        }
        fem::Mesh& mesh = c.mesh();
        fem::Array<int> const& held = c.model->heldDofs();
        // With no held dofs the loops below would pass without checking a single value, so an
        // empty list ends the test here.
        ASSERT_GT(held.Size(), 0);
        // EXPECT_EQ on doubles asks for equality without tolerance. Adding even a rounding-sized
        // increment to a held dof would be noticed.
        for (int k = 0; k < held.Size(); ++k)
            EXPECT_EQ(c.c()(held[k]), initial(held[k])) << "run " << run << " dof " << held[k];
        // Inside, the scalar moved.
        double change = 0.0;
        // The maximum runs over the held dofs too, but those were just shown to be unchanged, so a
        // value above 1e-3 has to come from inside the region.
        for (int i = 0; i < c.c().Size(); ++i)
            change = std::max(change, std::abs(c.c()(i) - initial(i)));
        EXPECT_GT(change, 1e-3) << "run " << run;
        // No assembled term touches a held dof.
        WeakFormManager& forms = c.model->getWeakFormManager();
        // Partial assembly keeps no sparse matrix whose entries could be read. The explicit run
        // uses it, so only the two implicit runs go on to the checks of K and b.
        if (forms.getField(0).getAssemblyType() == AssemblyType::Partial) continue;
        forms.getField(0).assemble();
        forms.getField(0).finalize();
        fem::SparseMatrix const& K = forms.getField(0).getBilinearForm().SpMat();
        fem::Vector const& b = forms.getField(0).getLinearForm();
        // One flag per row turns the question whether a dof is held into a single lookup, instead
        // of a search through the held list for each matrix entry.
        std::vector<char> isHeld(static_cast<std::size_t>(K.Height()), 0);
        for (int k = 0; k < held.Size(); ++k)
            isHeld[static_cast<std::size_t>(held[k])] = 1;
        // K is stored by compressed rows: the entries of row i are those from GetI()[i] up to, but
        // not including, GetI()[i + 1], and GetJ() gives their columns. Both indices are tested,
        // because a nonzero in a held column would let the outside values act on the region even
        // if the held rows were zero.
        for (int i = 0; i < K.Height(); ++i)
            for (int p = K.GetI()[i]; p < K.GetI()[i + 1]; ++p)
                if (isHeld[static_cast<std::size_t>(i)] || isHeld[static_cast<std::size_t>(K.GetJ()[p])]) {
                    EXPECT_EQ(K.GetData()[p], 0.0) << "entry " << i << ", " << K.GetJ()[p];
                }
        for (int k = 0; k < held.Size(); ++k)
            EXPECT_EQ(b(held[k]), 0.0);
        forms.getField(0).update();
        (void)mesh;
    }
}

// Each iteration of a step repeats the step from its start: two iterations give one step's state.
TEST(PassiveScalarModel, InnerIterationsRepeatTheStep) {
    for (auto type : {TimeIntegrationType::Explicit, TimeIntegrationType::Implicit}) {
        std::vector<fem::Vector> states;
        // If the second iteration went on from the result of the first, two iterations would cover
        // 0.04 per step, and three steps would reach 0.12 instead of 0.06. The moving, diffusing
        // scalar would then differ far beyond 1e-14.
        for (std::uint32_t inner : {1u, 2u}) {
            ScalarCase c(meshtest::box(2, 2, 2), 2, type);
            c.model->addMaterial(material(0.05));
            c.model->addCondition(advection(0.3, -0.2, 0.1));
            c.model->addCondition(value(boundary({xLow}), 2.0));
            c.setInitial([](fem::Vector const& x) { return x(0) * x(0); });
            c.unsteady(0.02, inner);
            c.advance(3);
            // The state is copied into the list because the case that owns it is destroyed at the
            // end of this pass.
            states.emplace_back(c.c());
        }
        // The sizes are asserted first, as the loop indexes both vectors with the size of one.
        ASSERT_EQ(states[0].Size(), states[1].Size());
        for (int i = 0; i < states[0].Size(); ++i)
            EXPECT_NEAR(states[0](i), states[1](i), 1e-14) << toString(type) << " dof " << i;
    }
}

TEST(PassiveScalarModel, FormsAreOnePerMaterialAndConditionWithTheModelsFaceTerms) {
    for (auto type : {TimeIntegrationType::Explicit, TimeIntegrationType::Implicit}) {
        ScalarCase c(meshtest::box(2, 2, 2), 3, type);
        c.model->addMaterial(material(0.1));
        c.model->addCondition(advection(1.0, 0.0, 0.0));
        c.model->addCondition(source(1.0));
        c.model->addCondition(value(boundary({xLow}), 1.0));
        c.unsteady(0.001);
        c.advance(1);
        // The two interior-penalty parameters are pinned because they change the system without
        // changing the names of the forms. With sigma = −1 the face terms of the diffusion are
        // symmetric.
        EXPECT_EQ(c.model->sigma, -1.0);
        EXPECT_EQ(c.model->kappa, 10.0);
        WeakFormField& field = c.model->getWeakFormManager().getField(0);
        std::string const all = to_string(everywhere());
        std::string const left = to_string(boundary({xLow}));
        std::string const walls = to_string(Marker(Where::Boundary, true));
        // Each name is the marker's text, then the form's own name, then the kind of coefficient.
        // The material adds only GradDiffusivityGrad; DGDiffusion holds the interior-penalty terms
        // on the faces. The outflow term stands on the whole boundary, although the test names no
        // outlet.
        std::vector<std::string> const bilinear{all + "::PassiveScalarMaterial::GradDiffusivityGrad(Scalar)",
                                                all + "::PassiveScalarMaterial::DGDiffusion(Scalar)",
                                                all + "::PassiveScalarAdvectionCondition::Advection(Vector)",
                                                left + "::PassiveScalarValueCondition::DGDirichlet(Scalar)",
                                                all +
                                                    "::PassiveScalarAdvectionCondition::AdvectionDG(Vector)",
                                                walls + "::PassiveScalarAdvectionCondition::Outflow(Vector)"};
        // The value condition appears twice: once for the penalty terms of diffusion and once for
        // the scalar that the flow carries in. Only its diffusion part has a partner among the
        // bilinear forms.
        std::vector<std::string> const linear{all + "::PassiveScalarSourceCondition::Source(Scalar)",
                                              left + "::PassiveScalarValueCondition::DGDirichlet(Scalar)",
                                              left + "::PassiveScalarValueCondition::Inflow(Scalar)"};
        EXPECT_EQ(names(field.getBilinearForms()), bilinear) << toString(type);
        EXPECT_EQ(names(field.getLinearForms()), linear) << toString(type);
        // Only the implicit type registers a mass form. The explicit type has none in the field,
        // and it is also the one with partial assembly.
        EXPECT_EQ(field.getMassForms().size(), type == TimeIntegrationType::Implicit ? 1u : 0u);
        EXPECT_EQ(field.getAssemblyType(),
                  type == TimeIntegrationType::Explicit ? AssemblyType::Partial : AssemblyType::Legacy);
    }
}

TEST(PassiveScalarModel, TimingTreeShowsAssembleSolveAndClean) {
    ScalarCase c(meshtest::box(2, 1, 1), 1, TimeIntegrationType::Implicit);
    c.model->addMaterial(material(1.0));
    c.unsteady(0.1);
    c.advance(1);
    // PerformanceTracker prints to standard output, so the tree can be inspected only by capturing
    // it. The step has to come first, since it is what runs the scopes being looked for.
    testing::internal::CaptureStdout();
    PerformanceTracker::print();
    std::string const tree = testing::internal::GetCapturedStdout();
    for (char const* scope :
         {"PassiveScalarModel::assemble", "PassiveScalarModel::solve", "PassiveScalarModel::clean"})
        EXPECT_NE(tree.find(scope), std::string::npos) << scope << " missing from\n" << tree;
}

TEST(PassiveScalarModel, IllPosedSetupsAreRefusedNamingTheObject) {
    // Each call builds a fresh case, so a faulty set-up cannot influence the next one. The set-up
    // itself runs outside errorOf: an exception from adding an object would fail the test, and
    // only initialize may refuse.
    auto initializeError = [](auto&& setUp) {
        ScalarCase c(meshtest::box(2, 1, 1), 1, TimeIntegrationType::Implicit);
        setUp(*c.model);
        return errorOf([&] { c.initialize(); });
    };
    // A diffusivity of −1 is finite, so the material can be built and added. The refusal has to
    // come later, from initialize, and give both the material's name and the value.
    std::string error =
        initializeError([](PassiveScalarModel& m) { m.addMaterial(material(-1.0, everywhere(), "sink")); });
    EXPECT_NE(error.find("\"sink\""), std::string::npos) << error;
    EXPECT_NE(error.find("-1"), std::string::npos) << error;
    error =
        initializeError([](PassiveScalarModel& m) { m.addCondition(value(boundary({xLow}), 1.0, "inlet")); });
    EXPECT_NE(error.find("need a material"), std::string::npos) << error;
    // Both materials cover the whole mesh, so each element would have two owners. The message has
    // to name the pair, not just one of them.
    error = initializeError([](PassiveScalarModel& m) {
        m.addMaterial(material(1.0, everywhere(), "a"));
        m.addMaterial(material(2.0, everywhere(), "b"));
    });
    EXPECT_NE(error.find("\"a\" and \"b\""), std::string::npos) << error;
    error = initializeError(
        [](PassiveScalarModel& m) { m.addMaterial(material(1.0, Marker(Where::Volume, {7}))); });
    EXPECT_NE(error.find("selects no element"), std::string::npos) << error;
    // This set-up has no material either, so the test asks only that the message names the
    // condition whose marker matches no face.
    error =
        initializeError([](PassiveScalarModel& m) { m.addCondition(value(boundary({42}), 1.0, "nowhere")); });
    EXPECT_NE(error.find("\"nowhere\""), std::string::npos) << error;

    PassiveScalarModel model(everywhere(), 1, TimeIntegrationType::Explicit);
    // These refusals need no mesh: the kind of marker is wrong for the condition whatever the
    // geometry is, so they have to come before initialize.
    error = errorOf([&] { model.addCondition(advection(1.0, 0.0, 0.0, boundary({1}))); });
    EXPECT_NE(error.find("PassiveScalarAdvectionCondition \"flow\""), std::string::npos) << error;
    EXPECT_NE(error.find("Boundary"), std::string::npos) << error;
    error = errorOf([&] { model.addCondition(value(everywhere(), 1.0, "inside")); });
    EXPECT_NE(error.find("PassiveScalarValueCondition \"inside\""), std::string::npos) << error;
    error = errorOf([&] {
        model.addCondition(std::make_shared<PassiveScalarSourceCondition>("empty", everywhere(), nullptr));
    });
    EXPECT_NE(error.find("\"CffSource\" is null"), std::string::npos) << error;
    // After three refused conditions the list is still empty, so a refusal leaves nothing behind
    // in the model.
    EXPECT_TRUE(model.getConditions().empty());
    // A surface source is a source on boundary faces.
    EXPECT_NO_THROW(model.addCondition(source(1.0, boundary({1}))));
}

// Δt far above the explicit limit: the first step is refused before it is taken, naming the step and the
// estimate, and the scalar keeps its initial state bit for bit; a step just under the limit runs.
TEST(PassiveScalarModel, AnExplicitStepAboveTheLimitIsRefusedBeforeItIsTaken) {
    ScalarCase c(meshtest::box(4, 1, 1), 2, TimeIntegrationType::Explicit);
    c.model->addMaterial(material(1.0));
    c.setInitial([](fem::Vector const& x) { return std::cos(pi * x(0)); });
    c.unsteady(10.0);
    // Copied, so that the comparison below is with the state before the attempt and not with the
    // live vector.
    fem::Vector const start = c.c();
    std::string const error = errorOf([&] { c.advance(1); });
    // rfind with start position 0 can match only at the very beginning, so the result 0 means that
    // the message starts with this text. The rest of the message is left open. The limit is 0.0625
    // / 2 / 5 = 0.00625, which Δt = 10 exceeds 1600 times.
    EXPECT_EQ(
        error.rfind("PassiveScalarModel: the explicit step Δt = 10 to t = 10 is above the model's stability "
                    "limit of about 0.00625 ",
                    0),
        0U)
        << error;
    // min(h²/(2D))/(2p + 1) with h = 0.25, D = 1, p = 2.
    EXPECT_DOUBLE_EQ(c.model->stabilityEstimate(), 0.25 * 0.25 / 2.0 / 5.0);
    fem::Vector const after = c.c();
    ASSERT_EQ(after.Size(), start.Size());
    for (int i = 0; i < start.Size(); ++i)
        ASSERT_EQ(after(i), start(i)) << i;
}

TEST(PassiveScalarModel, SavedModelRestoresAndRunsTheSame) {
    auto build = [](PassiveScalarModel& m) {
        m.addMaterial(material(0.05));
        m.addCondition(advection(0.5, 0.25, 0.0));
        m.addCondition(source(1.5));
        m.addCondition(value(boundary({xLow}), 2.0));
        m.getInitialCondition().setConstant(0.5);
    };
    // These outlive the inner block, whereas the original case does not. The restored model is
    // built after the original is gone and can rely only on the saved document.
    Properties saved;
    fem::Vector expected;
    std::uint64_t id = 0;
    {
        ScalarCase original(meshtest::box(2, 2, 1), 2, TimeIntegrationType::Explicit);
        build(*original.model);
        // The model is saved before it runs, so the document describes the set-up and the restored
        // model has to start again from the constant 0.5.
        original.model->save(saved);
        id = original.model->getUniqueId();
        original.unsteady(0.01);
        original.advance(3);
        expected = original.c();
    }
    EXPECT_EQ(saved.getJson()["TimeIntegrationType"], "Explicit");
    ASSERT_TRUE(saved.getJson().contains("ID")); // the identifier a client names the model by
    EXPECT_EQ(saved.getJson()["ID"].get<std::uint64_t>(), id);
    auto restored = std::make_shared<PassiveScalarModel>(saved);
    EXPECT_EQ(restored->getTimeIntegrationType(), TimeIntegrationType::Explicit);
    Properties again;
    restored->save(again);
    nlohmann::json a = saved.getJson(), b = again.getJson();
    // The identifier belongs to the individual model, so it is left out before the two documents
    // are compared; the rest has to survive a round trip unchanged.
    a.erase("ID");
    b.erase("ID");
    EXPECT_EQ(a, b);
    {
        ScalarCase copy(meshtest::box(2, 2, 1), 2, TimeIntegrationType::Explicit);
        // The case's own model is replaced before unsteady and advance are called, so that the
        // steps are taken with the restored one.
        copy.model = restored;
        copy.unsteady(0.01);
        copy.advance(3);
        ASSERT_EQ(copy.c().Size(), expected.Size());
        for (int i = 0; i < expected.Size(); ++i)
            EXPECT_NEAR(copy.c()(i), expected(i), 1e-14) << i;
    }

    // Older documents: no time integration type means Implicit.
    nlohmann::json old = saved.getJson();
    old.erase("TimeIntegrationType");
    EXPECT_EQ(PassiveScalarModel(Properties(old)).getTimeIntegrationType(), TimeIntegrationType::Implicit);
    nlohmann::json unknown = saved.getJson();
    unknown["TimeIntegrationType"] = "Sideways";
    EXPECT_EQ(errorOf([&] { PassiveScalarModel model{Properties(unknown)}; }), "Unknown TimeIntegrationType");
    // Each pass removes one key from a fresh copy of the valid document, so the message has to
    // name exactly that key.
    for (char const* key : {"Order", "Marker", "InitialCondition", "Materials", "Conditions"}) {
        nlohmann::json missing = saved.getJson();
        missing.erase(key);
        EXPECT_EQ(errorOf([&] { PassiveScalarModel model{Properties(missing)}; }),
                  fmt::format("Unknown key \"{}\" encountered during deserialization.", key));
    }
    nlohmann::json foreign = saved.getJson();
    // The entry now names a class that can be restored but is not a material. Conditions[1] is the
    // source, and borrowing its CffSource gives the entry the coefficient that class reads, so the
    // type is what remains to be refused.
    foreign["Materials"][0]["ClassName"] = std::string(PassiveScalarSourceCondition::className);
    foreign["Materials"][0]["CffSource"] = saved.getJson()["Conditions"][1]["CffSource"];
    EXPECT_EQ(
        errorOf([&] { PassiveScalarModel model{Properties(foreign)}; }),
        fmt::format("Could not restore object of type \"{}\".", PassiveScalarSourceCondition::className));
    nlohmann::json low = saved.getJson();
    low["Order"] = 0;
    EXPECT_THROW(PassiveScalarModel{Properties(low)}, std::invalid_argument);
    nlohmann::json nullCoefficient = saved.getJson();
    // Conditions were added in the order advection, source, value, so index 0 is the advection and
    // its coefficient is the vector one.
    nullCoefficient["Conditions"][0]["CffVector"] = nullptr;
    EXPECT_NE(
        errorOf([&] { PassiveScalarModel model{Properties(nullCoefficient)}; }).find("\"CffVector\" is null"),
        std::string::npos);
    nlohmann::json nullMethod = saved.getJson();
    // The key is present but null, which differs from a missing key: the refusal comes from the
    // constructor of PassiveScalarMaterial after its load has returned.
    nullMethod["Materials"][0]["DiffusivityPropertyMethod"] = nullptr;
    EXPECT_NE(errorOf([&] {
                  PassiveScalarModel model{Properties(nullMethod)};
              }).find("\"DiffusivityPropertyMethod\" is null"),
              std::string::npos);
}

TEST(PassiveScalarModel, UnsaveableCoefficientRefusesTheSaveNamingTheCondition) {
    PassiveScalarModel model(everywhere(), 1, TimeIntegrationType::Explicit);
    // The coefficient wraps a lambda, which cannot be written as data. The model accepts the
    // condition, and only save has to refuse it.
    model.addCondition(std::make_shared<PassiveScalarSourceCondition>(
        "heater", everywhere(), std::make_shared<ScalarFunction>([](fem::Vector const&) { return 1.0; })));
    Properties saved;
    std::string const error = errorOf([&] { model.save(saved); });
    EXPECT_NE(error.find("PassiveScalarSourceCondition \"heater\""), std::string::npos) << error;
    // A refused save must not leave half a document behind. A null value and an empty object both
    // count as nothing written.
    EXPECT_TRUE(saved.getJson().is_null() || saved.getJson().empty()) << saved.getJson().dump();
}

// A uniform refinement between two steps carries a field of the space's degree exactly and keeps the
// forms; a replaced mesh starts again from the initial condition.
TEST(PassiveScalarModel, MeshChangesCarryOrResetTheScalar) {
    ScalarCase c(meshtest::box(2, 2, 2), 2, TimeIntegrationType::Explicit);
    // With zero diffusivity and no conditions the equation reduces to dc/dt = 0. The steps leave
    // the scalar alone, so it can be compared with the initial field at any time.
    c.model->addMaterial(material(0.0));
    auto field = [](fem::Vector const& x) { return x(0) * x(1) + x(2) * x(2); };
    c.setInitial(field);
    c.unsteady(0.01);
    c.advance(1);
    std::size_t const forms = c.model->getWeakFormManager().getField(0).getBilinearForms().size();
    int const before = c.c().Size();
    // The mesh is refined first and the model told afterwards; between the two calls the model
    // still holds the vector of the old size.
    c.mesh().UniformRefinement();
    signalMeshChange(MeshChangeEvent::Refine, *c.simulation->getModelManager(),
                     MeshChangeContext(c.simulation->getMesh()));
    // Refinement cuts each hexahedron into 8, and a discontinuous space has a fixed number of dofs
    // per element: 8 elements with 27 dofs give 216, and 64 elements give 1728.
    EXPECT_EQ(c.c().Size(), 8 * before);
    EXPECT_LT(c.l2Error(field), 1e-12);
    EXPECT_EQ(c.model->getWeakFormManager().getField(0).getBilinearForms().size(), forms);
    c.advance(1);
    EXPECT_LT(c.l2Error(field), 1e-12);

    // The constant 5 wipes out the field, so a model that carried its state over instead of
    // resetting it would fail the next check. The mesh is the same one as before: the event alone
    // has to cause the reset.
    c.c() = 5.0;
    c.model->meshChange(MeshChangeEvent::Replace, MeshChangeContext(c.simulation->getMesh()));
    EXPECT_LT(c.l2Error(field), 1e-12);
    EXPECT_EQ(c.model->getWeakFormManager().getField(0).getBilinearForms().size(), forms);
}

// An engine of "PassiveScalar" keeps reading the field it was made on after the model re-initialises.
TEST(PassiveScalarModel, SolutionEngineOutlivesReinitialisation) {
    ScalarCase c(meshtest::box(2, 1, 1), 1, TimeIntegrationType::Implicit);
    c.model->addMaterial(material(1.0));
    c.model->addCondition(value(boundary({xLow}), 0.0));
    c.model->getInitialCondition().setConstant(3.0);
    c.initialize();
    CffPassiveScalar function(*c.model);
    EXPECT_EQ(function.getName(), "PassiveScalar");
    // The engine is taken while the scalar is 3 and kept across the second initialize. It has to
    // go on reading the old field, while an engine requested afterwards reads the new one.
    auto engine = function.getEngine();
    c.model->getInitialCondition().setConstant(4.0);
    ASSERT_TRUE(c.model->initialize(*c.simulation->getDomain()));
    fem::ElementTransformation* T = c.mesh().GetElementTransformation(0);
    fem::IntegrationPoint ip;
    ip.Set3(0.5, 0.5, 0.5);
    T->SetIntPoint(&ip);
    // getEngine hands out a pointer to const, but Eval is not a const method, hence the cast. The
    // transformation was given its integration point beforehand, as coefficients may evaluate
    // through it.
    EXPECT_DOUBLE_EQ(const_cast<fem::Coefficient&>(*engine).Eval(*T, ip), 3.0);
    EXPECT_DOUBLE_EQ(const_cast<fem::Coefficient&>(*function.getEngine()).Eval(*T, ip), 4.0);
}

// A partly re-meshed mesh: the scalar outside the re-meshed region is transferred, and a newly loaded
// mesh starts again from the initial condition; a step runs on either.
TEST(PassiveScalarModel, PartialRemeshTransfersAndANewMeshStartsAgain) {
    // The box is 2 long and has two elements along x, so these are unit cubes centred at x = 0.5
    // and x = 1.5. The first gets attribute 1 and the second attribute 2.
    fem::Mesh two = meshtest::box(2, 1, 1, false, 2.0, 1.0, 1.0);
    for (int e = 0; e < two.GetNE(); ++e) {
        fem::Vector centre;
        two.GetElementCenter(e, centre);
        two.SetAttribute(e, centre(0) < 1.0 ? 1 : 2);
    }
    two.SetAttributes();
    ScalarCase c(two, 1, TimeIntegrationType::Explicit);
    c.model->addMaterial(material(0.0));
    auto field = [](fem::Vector const& x) { return 1.0 + x(0) + x(1); };
    c.setInitial(field);
    c.unsteady(0.01);
    c.advance(1);
    // The shift turns 1 + x + y into 1.5 + x + y. A transferred scalar and one reset to the
    // initial condition now differ by 0.5 and cannot be confused.
    c.c() += 0.5; // no longer the initial state
    fem::Vector const before(c.c());
    fem::Mesh& mesh = c.mesh();
    testing::internal::CaptureStdout();
    // The new mesh is a deep copy of the current one, so only the bookkeeping of the transfer is
    // exercised and the expected values are known. The captured output is thrown away to keep the
    // test log short.
    c.simulation->getDomain()->loadMeshAfterPartialRemesh(std::make_unique<fem::Mesh>(mesh, true),
                                                          Marker(Where::Volume, {2}), {{0, 0}, {1, 1}}, {},
                                                          {}, {}, {});
    testing::internal::GetCapturedStdout();
    fem::Mesh& remeshed = c.mesh();
    fem::Array<int> dofs;
    c.model->getFeSpace()->GetElementDofs(0, dofs);
    ASSERT_LT(remeshed.GetAttribute(0), 2);
    // The dof numbers come from the new space but also index the old vector. This works because
    // element 0 lies outside the replaced region and its dofs have the same numbers in both.
    for (int d : dofs)
        EXPECT_NEAR(c.c()(d), before(d), 1e-13) << "outside the re-meshed region";
    c.advance(1);
    EXPECT_TRUE(allFinite(c.c()));

    testing::internal::CaptureStdout();
    c.simulation->getDomain()->loadMesh(meshtest::save(meshtest::box(2, 2, 2), c.dir, "other.mesh"),
                                        MeshOrdering::NONE);
    testing::internal::GetCapturedStdout();
    // The new mesh has 2 · 2 · 2 = 8 hexahedra, and an element of order 1 has 8 dofs, which gives
    // 64. The scalar is again 1 + x + y, without the shift of 0.5.
    EXPECT_EQ(c.c().Size(), 8 * 8);
    EXPECT_LT(c.l2Error(field), 1e-12);
    c.advance(1);
    EXPECT_LT(c.l2Error(field), 1e-12);
}

TEST(PassiveScalarModel, LocalElementSizeIsTheSmallestStretchOfTheCell) {
    fem::Mesh hexes = meshtest::box(2, 4, 8);
    CffLocalElementSize size;
    EXPECT_EQ(size.getName(), "Local Element Size");
    EXPECT_TRUE(size.isInternalOnly());
    EXPECT_EQ(size.getFieldSupport(), FieldSupport::Cell);
    auto engine = size.getEngine();
    fem::IntegrationPoint ip;
    ip.Set3(0.2, 0.7, 0.4);
    fem::ElementTransformation* T = hexes.GetElementTransformation(3);
    // The cells of the 2 × 4 × 8 box measure 0.5 by 0.25 by 0.125, and the smallest edge is the
    // answer. The size is the same at each point of a box cell, so the point chosen above does not
    // matter.
    EXPECT_NEAR(const_cast<fem::Coefficient&>(*engine).Eval(*T, ip), 0.125, 1e-14);
    // A regular tetrahedron of edge a is its own perfect shape: all singular values a.
    fem::Mesh tet(3, 4, 1, 0, 3);
    double const a = 0.3;
    tet.AddVertex(0.0, 0.0, 0.0);
    tet.AddVertex(a, 0.0, 0.0);
    tet.AddVertex(0.5 * a, std::sqrt(3.0) / 2.0 * a, 0.0);
    // The fourth vertex stands above the centroid of the base. Its squared distance to the origin
    // is a²(1/4 + 1/12 + 2/3) = a², so the remaining edges have length a as well.
    tet.AddVertex(0.5 * a, std::sqrt(3.0) / 6.0 * a, std::sqrt(2.0 / 3.0) * a);
    int const vertices[4] = {0, 1, 2, 3};
    tet.AddTet(vertices, 1);
    // No boundary elements are generated, since only the shape of the cell is needed; Finalize is
    // then asked to correct the orientation of the element.
    tet.FinalizeTopology(false);
    tet.Finalize(false, true);
    fem::ElementTransformation* Tt = tet.GetElementTransformation(0);
    ip.Set3(0.1, 0.2, 0.3);
    EXPECT_NEAR(const_cast<fem::Coefficient&>(*engine).Eval(*Tt, ip), a, 1e-12);
    // Three equal singular values a combine to 1 / (1/a + 1/a + 1/a) = a/3, here 0.1. This is the
    // reciprocal of the sum and not the harmonic mean, which would give a.
    EXPECT_NEAR(CffLocalElementSize::CffEngine(CellSizeMetric::HarmonicSingularValues, 0.0).Eval(*Tt, ip),
                a / 3.0, 1e-12);
}

// The time-harmonic magnetic model around its solve: its two field blocks, the recovery of a
// correction, the conditions' prescribed values, the solver's switches and refusals, validation and
// refusals with their messages, persistence, and the output functions it offers.
#include "Models/Electromagnetics/TimeHarmonicMagnetic/tests/TimeHarmonicSlabSupport.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"

#include <regex>

using namespace thmtest;

namespace {

// Keeps the order of the issues and drops those of other severities.
std::vector<std::string> errorsOf(Validation const& validation) {
    std::vector<std::string> messages;
    for (auto const& issue : validation.issues)
        if (issue.severity == Validation::error) messages.push_back(issue.message);
    return messages;
}

// Compares whole strings, so an expected message must match to the last character.
bool contains(std::vector<std::string> const& list, std::string const& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

/// Prescribes A = (0, value, 0) tangentially on a boundary (both parts), as an essential condition.
class PrescribedTangential : public TimeHarmonicMagneticConditionTrait {
public:
    PrescribedTangential(Marker marker, double re, double im) : marker(std::move(marker)), re(re), im(im) {}
    std::string_view getName() const override { return "prescribed"; }
    Marker const& getMarker() const override { return marker; }
    // No weak form is added: the condition acts through the constrained degrees of freedom alone.
    void registerWeakForms(WeakFormManagerComplex&, TimeHarmonicMagneticModel const&) const override {}
    // Writes the values into the variable and returns the true degrees of freedom to hold fixed;
    // the -1 selects all components. Both parts share one list, since the real and imaginary
    // fields live in the same space.
    std::optional<fem::Array<int>> setConstraint(GfVariableComplex& variable) const override {
        fem::Array<int> const& attributes = marker.getMarker();
        fem::Array<int> dofs;
        variable.getSpace().GetEssentialTrueDofs(attributes, dofs, -1);
        CffConstantVector::CffEngine real(0.0, re, 0.0), imag(0.0, im, 0.0);
        variable.getGridFunction().real().ProjectBdrCoefficientTangent(real, attributes);
        variable.getGridFunction().imag().ProjectBdrCoefficientTangent(imag, attributes);
        return dofs;
    }
    void load(Properties const&) override {}
    void save(Properties&) const override {}

private:
    Marker marker;
    double re, im;
};

} // namespace

// Checks the layout the block solver relies on: real part first, imaginary part second, equal
// sizes. A block vector with a single block cannot hold both parts, so recover must refuse it.
TEST(TimeHarmonicMagneticBlocks, TwoFieldBlocksOfTheSpaceAndTheNegatedImaginaryLoad) {
    SlabCase slab(1, 4, 50.0);
    TimeHarmonicMagneticModel& model = *slab.model;
    auto const infos = model.getBlockInfos();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].name, "Magnetic Vector Potential - Real (Field)");
    EXPECT_EQ(infos[1].name, "Magnetic Vector Potential - Imag (Field)");
    EXPECT_EQ(infos[0].size, model.getFeSpace()->GetTrueVSize());
    EXPECT_EQ(infos[1].size, infos[0].size);
    EXPECT_EQ(model.getActiveContributions().size(), 1u);
    fem::Array<int> one({0, 1});
    fem::BlockVector single(one);
    EXPECT_THROW(model.recover(single, {0}, 1.0), std::invalid_argument);

    // The load of a purely imaginary source lands negated in the imaginary block.
    model.getMagneticVectorPotential()->getGridFunction() = 0.0;
    model.clearConditions();
    model.registerForms(*slab.simulation->getModelManager(), true);
    model.registerSource({"coil", Marker(Where::Volume, true),
                          std::make_shared<CffConstantVector::CffEngine>(0.0, 0.0, 0.0),
                          std::make_shared<CffConstantVector::CffEngine>(0.0, 3.0, 0.0)});
    WeakFormManagerComplex& manager = model.getWeakFormManager();
    manager.assembleAndFinalize(model.getMagneticVectorPotential()->getGridFunction());
    int const n = infos[0].size;
    // Offsets are running sums: the real block covers [0, n) and the imaginary block [n, 2n).
    fem::Array<int> offsets({0, n, 2 * n});
    BlockSystem system(offsets, infos);
    BlockSystemView view(system);
    model.setSubMatrices(view, {0, 1});
    // Wraps the form's own storage without copying, so the linear form must stay alive while the
    // loop reads it.
    fem::Vector imag(manager.getLinearForm().imag().GetData(), n);
    // Without a non-zero load the comparison below would hold for zeros and prove nothing about
    // the sign.
    EXPECT_GT(imag.Normlinf(), 0.0);
    for (int k = 0; k < n; ++k) {
        // Exact equality is fair, as a sign change does not round. The real block must stay at
        // zero because the source has no real part.
        EXPECT_EQ(system.getRHS().GetBlock(1)(k), -imag(k));
        EXPECT_EQ(system.getRHS().GetBlock(0)(k), 0.0);
    }
    manager.update();
}

// The last argument of recover is the step. With step 0 the potential must stay bit for bit the
// same while both returned measures, the squared norms of the correction and of the potential, are
// still computed.
TEST(TimeHarmonicMagneticBlocks, RecoverWithoutStepLeavesThePotentialAndMeasuresBoth) {
    SlabCase slab(1, 4, 50.0);
    TimeHarmonicMagneticModel& model = *slab.model;
    fem::ComplexGridFunction& A = model.getMagneticVectorPotential()->getGridFunction();
    // A deep copy; a reference would follow the potential and the comparison at the end could not
    // fail.
    fem::Vector const before(A);
    int const n = model.getFeSpace()->GetTrueVSize();
    fem::Array<int> offsets({0, n, 2 * n});
    fem::BlockVector x(offsets);
    x = 2.0;
    auto const [change, size] = model.recover(x, {0, 1}, 0.0);
    // The correction has 2n entries of value 2, so its squared norm is 2n·4 = 8n. The zero step
    // does not scale it.
    EXPECT_DOUBLE_EQ(change, 8.0 * n);
    fem::Vector trueA;
    A.real().GetTrueDofs(trueA);
    // Adds the squares of the real and imaginary true degrees of freedom, one part after the other
    // through the same buffer.
    double expected = trueA * trueA;
    A.imag().GetTrueDofs(trueA);
    expected += trueA * trueA;
    EXPECT_DOUBLE_EQ(size, expected);
    EXPECT_GT(size, 0.0);
    for (int k = 0; k < before.Size(); ++k)
        EXPECT_EQ(A(k), before(k));
}

// A condition that prescribes non-zero tangential values reaches them in one solve and keeps them.
TEST(TimeHarmonicMagneticBlocks, PrescribedTangentialValuesAreReachedInOneSolveAndKept) {
    // The case is not run yet, so its usual conditions can be swapped for the prescribed one
    // before the first solve.
    SlabCase slab(1, 4, 50.0, false);
    slab.model->clearConditions();
    slab.model->addCondition(
        std::make_shared<PrescribedTangential>(Marker(Where::Boundary, {5}), 2e-3, -1e-3));
    slab.run(1);
    // A separate variable on the same space receives the prescribed values. It serves as the
    // target, independent of what the solver wrote into the potential.
    GfMagneticVectorPotentialResidual prescribed(*slab.model->getFeSpace());
    fem::Array<int> const ess = ostrel::handle_constraints(slab.model->getConditions(), prescribed);
    // An empty list would let the check loop pass without comparing anything.
    ASSERT_GT(ess.Size(), 0);
    auto check = [&] {
        fem::ComplexGridFunction const& A = slab.model->getMagneticVectorPotential()->getGridFunction();
        fem::Vector aR, aI, gR, gI;
        A.real().GetTrueDofs(aR);
        A.imag().GetTrueDofs(aI);
        prescribed.getGridFunction().real().GetTrueDofs(gR);
        prescribed.getGridFunction().imag().GetTrueDofs(gI);
        for (int k : ess) {
            // The bound is relative, with a floor of 1e-18 for degrees of freedom whose prescribed
            // value is zero, such as edges at right angles to y.
            EXPECT_NEAR(aR(k), gR(k), 1e-12 * std::abs(gR(k)) + 1e-18);
            EXPECT_NEAR(aI(k), gI(k), 1e-12 * std::abs(gI(k)) + 1e-18);
        }
    };
    check();
    // After the first solve the correction on the constrained degrees of freedom has to be zero.
    // Adding the prescribed values a second time would double them, which the repeated check would
    // show.
    slab.run(1);
    check();
}

// Follows one preconditioner object through a verbose run of two solves, a frozen solve and a
// quiet run. The order matters: the later checks compare against the object and the field that the
// first run left behind.
TEST(TimeHarmonicMagneticSolver, VerboseFrozenDirectAndTheKeptPreconditioner) {
    SlabCase slab(1, 4, 50.0, false);
    TimeHarmonicMagneticSolver& solver = slab.model->getSolver();
    solver.setVerbose(true);
    std::string const out = slab.run(2);
    EXPECT_NE(out.find("Time-Harmonic Magnetic Iterative Solver: Max Iterations 250 and Tolerance 1e-10\n"),
              std::string::npos)
        << out;
    // The residual history is filled in verbose mode; the quiet run at the end leaves it empty.
    EXPECT_FALSE(solver.getResidualHistory().empty());
    auto const kept = slab.model->getPreconditioner();
    ASSERT_TRUE(kept);
    // Two solves, but the auxiliary part was set up once and then reused.
    EXPECT_EQ(kept->auxiliaryBuilds(), 1);
    // The inner handler checks the text and throws again, so that the outer macro still sees the
    // exception and its type. If SetOperator returned normally, the macro would fail the test.
    EXPECT_THROW(
        {
            try {
                kept->SetOperator(kept->getMatrix());
            } catch (std::runtime_error const& e) {
                EXPECT_STREQ(e.what(),
                             "AmsPcgPreconditioner: use updateOperator(unique_ptr) to reuse the cached AMS "
                             "auxiliary");
                throw;
            }
        },
        std::runtime_error);

    // Frozen: nothing assembled, nothing changed, no history.
    fem::Vector const before(slab.model->getMagneticVectorPotential()->getGridFunction());
    solver.setFrozen(true);
    // A frozen solve returns an empty optional instead of a change measure, and it also clears the
    // history of the run before.
    EXPECT_FALSE(slab.model->solve().has_value());
    EXPECT_TRUE(solver.getResidualHistory().empty());
    fem::Vector const& after = slab.model->getMagneticVectorPotential()->getGridFunction();
    for (int k = 0; k < before.Size(); ++k)
        EXPECT_EQ(after(k), before(k));
    // Compares pointers: freezing must not drop or replace the cached object.
    EXPECT_EQ(slab.model->getPreconditioner(), kept);
    solver.setFrozen(false);
    solver.setVerbose(false);
    slab.run(1);
    // Solving again after the thaw takes up the same object, and the build count stays at 1.
    EXPECT_EQ(slab.model->getPreconditioner(), kept);
    EXPECT_EQ(kept->auxiliaryBuilds(), 1);
    EXPECT_TRUE(solver.getResidualHistory().empty());
}

// The direct switch: MUMPS on the block system, no preconditioner built; the same field as the Krylov solve.
TEST(TimeHarmonicMagneticSolver, TheDirectSwitchSolvesWithoutPreconditioner) {
    // Only this number outlives the inner scope; the first case is torn down before the second one
    // is set up.
    cplx iterative;
    {
        SlabCase slab(1, 4, 50.0);
        iterative = slab.fluxAt(0.001)[2];
    }
    SlabCase direct(1, 4, 50.0, false);
    direct.model->getSolver().setDirectSolver(true);
    direct.run(1);
    EXPECT_FALSE(direct.model->getPreconditioner());
    // The count belongs to the Krylov iteration, so a direct solve reports zero.
    EXPECT_EQ(direct.model->getSolver().getLastIterationCount(), 0);
    // Relative to the flux itself. The 1e-8 leaves room for the Krylov tolerance, since the two
    // solvers agree only as far as the iterative one converged.
    EXPECT_LT(std::abs(direct.fluxAt(0.001)[2] - iterative), 1e-8 * std::abs(iterative));
}

// Aitken needs two successive corrections before it can adapt its factor, so the first step after
// a reset must use the configured one. The problem is linear and starts from zero, so a first
// correction damped by 0.5 gives half of the full solution in each entry.
TEST(TimeHarmonicMagneticSolver, AitkenStartsFromTheUnderRelaxationFactorAfterAReset) {
    fem::Vector a;
    {
        SlabCase full(1, 4, 50.0);
        a = full.model->getMagneticVectorPotential()->getGridFunction();
    }
    SlabCase half(1, 4, 50.0, false);
    half.model->getSolver().setUnderrelaxationFactor(0.5);
    half.model->getSolver().setRelaxationType(RelaxationType::Aitken);
    half.model->getSolver().resetRelaxation();
    half.run(1);
    fem::Vector const& b = half.model->getMagneticVectorPotential()->getGridFunction();
    // Scaled by the largest entry of the full solution, because single entries can be zero or
    // close to it.
    for (int k = 0; k < a.Size(); ++k)
        EXPECT_NEAR(b(k), 0.5 * a(k), 1e-9 * a.Normlinf());
}

// First checks that refused values leave the defaults untouched, then saves changed settings and
// compares the complete document, then restores from it and from one with two keys taken out.
TEST(TimeHarmonicMagneticSolver, SettingsNoSolveCanUseAreRefusedAndNothingChanges) {
    TimeHarmonicMagneticSolver solver;
    EXPECT_EQ(solver.getRelaxationType(), RelaxationType::Constant);
    EXPECT_TRUE(solver.getResidualHistory().empty());
    EXPECT_THROW(solver.setIterationNumber(0), std::invalid_argument);
    EXPECT_THROW(solver.setRelativeTolerance(-1.0), std::invalid_argument);
    EXPECT_THROW(solver.setRelativeTolerance(std::nan("")), std::invalid_argument);
    EXPECT_THROW(solver.setAbsoluteTolerance(std::numeric_limits<double>::infinity()), std::invalid_argument);
    EXPECT_THROW(solver.setUnderrelaxationFactor(0.0), std::invalid_argument);
    EXPECT_THROW(solver.setUnderrelaxationFactor(2.5), std::invalid_argument);
    // None of the rejected calls above may have stored its value before throwing.
    EXPECT_EQ(solver.getIterationNumber(), 250);
    EXPECT_EQ(solver.getRelativeTolerance(), 1e-6);
    EXPECT_EQ(solver.getAbsoluteTolerance(), 0.0);
    EXPECT_EQ(solver.getUnderrelaxationFactor(), 1.0);

    solver.setVerbose(true);
    solver.setDirectSolver(true);
    solver.setRelaxationType(RelaxationType::Aitken);
    solver.setIterationNumber(40);
    Properties saved;
    solver.save(saved);
    // The JSON library sorts object keys by name, so the whole text can be compared. Verbose was
    // switched on but has no key, which is why the restored solver is quiet.
    EXPECT_EQ(
        saved.getJson().dump(),
        R"({"AbsoluteTolerance":0.0,"ClassName":"electromagnetic.TimeHarmonicMagneticSolver","DirectSolver":true,"IsFrozen":false,"IterationNumber":40,"RelativeTolerance":1e-06,"RelaxationType":"Aitken","UnderrelaxationFactor":1.0})");
    // Both change what a run finds: they are restored; verbose only prints.
    TimeHarmonicMagneticSolver const restored(saved);
    EXPECT_FALSE(restored.isVerbose());
    EXPECT_TRUE(restored.isDirectSolver());
    EXPECT_EQ(restored.getRelaxationType(), RelaxationType::Aitken);
    EXPECT_EQ(restored.getIterationNumber(), 40);
    // A file written before the two were saved loads with the defaults.
    nlohmann::json older = saved.getJson();
    older.erase("DirectSolver");
    older.erase("RelaxationType");
    // The braces matter: with parentheses this line would declare a function taking a Properties
    // named older.
    TimeHarmonicMagneticSolver const old{Properties(older)};
    EXPECT_FALSE(old.isDirectSolver());
    EXPECT_EQ(old.getRelaxationType(), RelaxationType::Constant);
}

// The setters refuse a bad value at once and keep the old state. A model built with several errors
// is accepted, and validation must then report each of them with its message.
TEST(TimeHarmonicMagneticModel, RefusalsAndValidationSayWhatIsWrong) {
    TimeHarmonicMagneticModel model(50.0, Marker(Where::Volume, true), 1, Formulation::A);
    try {
        model.setFrequency(-1.0);
        ADD_FAILURE();
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(),
                     "TimeHarmonicMagneticModel::setFrequency: frequency must be non-negative (got -1)");
    }
    EXPECT_EQ(model.getFrequency(), 50.0);
    // Zero is the lowest frequency allowed; only negative values are refused.
    model.setFrequency(0.0);
    EXPECT_EQ(model.getFrequency(), 0.0);
    try {
        // A source needs both engines, even where one part is zero: pass a zero engine, not a null
        // pointer. The refused source must not be left in the list.
        model.registerSource({"c1", Marker(Where::Volume, true), nullptr,
                              std::make_shared<CffConstantVector::CffEngine>(0.0, 0.0, 0.0)});
        ADD_FAILURE();
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(),
                     "TimeHarmonicMagneticModel::registerSource: real and imaginary current-source engines "
                     "must be non-null (source 'c1')");
    }
    EXPECT_TRUE(model.getSources().empty());
    EXPECT_THROW(TimeHarmonicMagneticModel(50.0, Marker(Where::Volume, true), 0, Formulation::A),
                 std::invalid_argument);

    // Only lends its mesh and model manager to the validation context; its own model is never
    // solved here.
    SlabCase slab(1, 2, 50.0, false);
    // Unlike setFrequency, the constructor takes -1 Hz, so the value reaches validation and is
    // reported there. The other errors are a material that does not match the model's domain, a
    // boundary attribute 7 the mesh lacks, a volume marker on a boundary condition, and a
    // formulation the condition 'wall' does not support.
    auto bad = std::make_shared<TimeHarmonicMagneticModel>(-1.0, Marker(Where::Volume, true), 1,
                                                           Formulation::TOmega);
    bad->addMaterial(copper(Marker(Where::Volume, {2})));
    bad->addCondition(
        std::make_shared<NormalMagneticFieldBoundaryCondition>("wall", Marker(Where::Boundary, {7})));
    bad->addCondition(
        std::make_shared<TangentialMagneticFluxBoundaryCondition>("flux", Marker(Where::Volume, {1})));
    MeshTopology const topology(*slab.simulation->getMesh()->getParMesh());
    // The context holds a pointer to the topology, so the topology must outlive the validate call.
    ValidationContext const context{&topology, *slab.simulation->getModelManager()};
    auto const errors = errorsOf(bad->validate(context));
    EXPECT_TRUE(contains(errors,
                         "TimeHarmonicMagneticModel 'Time-Harmonic Magnetic': frequency must be non-negative "
                         "(got -1)"));
    EXPECT_TRUE(contains(
        errors,
        "ModelManager: Model 'Time-Harmonic Magnetic' has inconsistent domain and material definitions."));
    EXPECT_TRUE(contains(errors, "Condition 'wall' marker (7) matches no mesh entities."));
    EXPECT_TRUE(contains(
        errors, "NormalMagneticFieldBoundaryCondition 'wall' is not supported with Formulation.TOmega; "
                "use Formulation.A"));
    EXPECT_TRUE(contains(errors, "The marker is not supported by the condition flux"));
    // 7 is no named formulation; the message must still be formed, with "Unknown" in place of the
    // name. The at(0) throws if no issue was recorded.
    EXPECT_EQ(validateFormulationA("X", "y", static_cast<Formulation>(7)).issues.at(0).message,
              "X 'y' is not supported with Formulation.Unknown; use Formulation.A");
    EXPECT_THROW(bad->solve(), std::runtime_error);
}

TEST(TimeHarmonicMagneticModel, ATwoDimensionalMeshIsRefusedAtInitialize) {
    meshtest::ScratchDir dir;
    testing::internal::CaptureStdout();
    auto simulation = Simulation::New(
        "flat", meshtest::save(fem::Mesh::MakeCartesian2D(2, 2, fem::Element::QUADRILATERAL), dir, "f.mesh"),
        false, Verbosity::WARNING, MeshOrdering::NONE);
    testing::internal::GetCapturedStdout();
    TimeHarmonicMagneticModel model(50.0, Marker(Where::Volume, true), 1, Formulation::A);
    try {
        // The constructor gets no mesh, so the dimension can first be checked here.
        model.initialize(*simulation->getDomain());
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(),
                     "Time-Harmonic Magnetic needs a three-dimensional mesh; the mesh is 2-dimensional.");
    }
}

// Repeats each registration and compares the number of forms. A form registered twice would be
// assembled twice, and its contribution to the matrix or the load would double.
TEST(TimeHarmonicMagneticModel, RegisteringTheFormsAgainDoesNotDoubleThem) {
    SlabCase slab(1, 4, 50.0);
    TimeHarmonicMagneticModel& model = *slab.model;
    model.registerSource({"coil", Marker(Where::Volume, true),
                          std::make_shared<CffConstantVector::CffEngine>(1.0, 0.0, 0.0),
                          std::make_shared<CffConstantVector::CffEngine>(0.0, 0.0, 0.0)});
    WeakFormManagerComplex& manager = model.getWeakFormManager();
    std::size_t const bilinear = manager.getBilinearForms().size();
    std::size_t const linear = manager.getLinearForms().size();
    EXPECT_EQ(bilinear, 3u); // curl-curl, regularisation, eddy currents
    EXPECT_EQ(linear, 2u);   // the tangential field, the source
    model.registerForms(*slab.simulation->getModelManager(), true);
    // Same name, different value: the second 'coil' takes the place of the first, so one source
    // and two linear forms remain.
    model.registerSource({"coil", Marker(Where::Volume, true),
                          std::make_shared<CffConstantVector::CffEngine>(2.0, 0.0, 0.0),
                          std::make_shared<CffConstantVector::CffEngine>(0.0, 0.0, 0.0)});
    EXPECT_EQ(manager.getBilinearForms().size(), bilinear);
    EXPECT_EQ(manager.getLinearForms().size(), linear);
    EXPECT_EQ(model.getSources().size(), 1u);
    // A new frequency changes coefficients, not the number of forms.
    model.setFrequency(100.0);
    EXPECT_EQ(manager.getBilinearForms().size(), bilinear);
    EXPECT_EQ(manager.getLinearForms().size(), linear);
    // The case was solved before, so a zero here shows that the steps above discard the old
    // potential and the next solve starts from zero.
    EXPECT_EQ(model.getMagneticVectorPotential()->getGridFunction().Normlinf(), 0.0);
}

// Saves a model with two kinds of material, four kinds of condition and settings away from their
// defaults, builds a second model from the document and saves that. A field lost on either path
// shows up as a difference.
TEST(TimeHarmonicMagneticModel, SaveRestoreSaveIsTheSameDocument) {
    auto model =
        std::make_shared<TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, {1}), 2, Formulation::A);
    model->addMaterial(copper(Marker(Where::Volume, {1})));
    model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
        "air", Marker(Where::Volume, {2}), std::make_shared<MagneticPermeabilityPropertyMethodConstant>(3.0),
        std::make_shared<ElectricConductivityPropertyMethodInsulating>(), false));
    model->addCondition(
        std::make_shared<NormalMagneticFieldBoundaryCondition>("n", Marker(Where::Boundary, {1})));
    model->addCondition(
        std::make_shared<TangentialMagneticFluxBoundaryCondition>("t", Marker(Where::Boundary, {2})));
    model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
        "h", Marker(Where::Boundary, {3}), std::make_shared<CffConstantVector>(0.0, 0.0, 1.0),
        std::make_shared<CffConstantVector>(0.0, 2.0, 0.0)));
    model->addCondition(std::make_shared<SurfaceImpedanceBoundaryCondition>(
        "z", Marker(Where::Boundary, {4}), std::make_shared<CffConstantScalar>(mu0),
        std::make_shared<CffConstantScalar>(5.8e7)));
    model->getSolver().setIterationNumber(99);
    model->getRefinement().setMarkingFraction(0.5);
    Properties first;
    model->save(first);
    nlohmann::json json = first.getJson();
    // With no refinement marker set, the key is still written, as null.
    EXPECT_TRUE(json["RefinementMarker"].is_null());
    std::vector<std::string> keys;
    for (auto const& [key, value] : json.items())
        keys.push_back(key);
    auto restored = std::make_shared<TimeHarmonicMagneticModel>(first);
    Properties second;
    restored->save(second);
    nlohmann::json a = first.getJson(), b = second.getJson();
    // The two models carry different IDs, so the ID is left out of the comparison.
    a.erase("ID");
    b.erase("ID");
    EXPECT_EQ(a.dump(), b.dump());

    // Each damaged document starts from a fresh copy, so one defect cannot hide behind the one
    // before it. Formulation names are case-sensitive: 'a' is not 'A'.
    nlohmann::json wrong = first.getJson();
    wrong["Formulation"] = "a";
    try {
        TimeHarmonicMagneticModel{Properties(wrong)};
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Properties::load: unknown Formulation value 'a' for key 'Formulation'.");
    }
    wrong = first.getJson();
    wrong["Solver"] = nullptr;
    EXPECT_THROW(TimeHarmonicMagneticModel{Properties(wrong)}, std::runtime_error);
    wrong = first.getJson();
    // Loading applies the same lower limit on the order as direct construction, with the same
    // exception type.
    wrong["Order"] = 0;
    EXPECT_THROW(TimeHarmonicMagneticModel{Properties(wrong)}, std::invalid_argument);
    wrong = first.getJson();
    // Index 3 is the surface impedance, the fourth condition added above; the document keeps the
    // order of addition. Reordering the addCondition calls would make this edit hit another
    // condition.
    wrong["Conditions"][3]["MagneticPermeability"] = nullptr;
    EXPECT_THROW(TimeHarmonicMagneticModel{Properties(wrong)}, std::invalid_argument);
    wrong = first.getJson();
    // Unlike the solver's DirectSolver and RelaxationType, this key has no default on loading, so
    // leaving it out is an error.
    wrong.erase("MarkingFraction");
    try {
        TimeHarmonicMagneticModel{Properties(wrong)};
        ADD_FAILURE();
    } catch (std::exception const& e) {
        EXPECT_STREQ(e.what(), "Unknown key \"MarkingFraction\" encountered during deserialization.");
    }
}

// Helper quantities must stay hidden from lookup by name, although some of them can still be built
// directly from the model, as the regularisation coefficient is below.
TEST(TimeHarmonicMagneticOutputs, TheManagerFindsTheSixPublicOutputsOnly) {
    SlabCase slab(1, 4, 50.0);
    auto const& manager = *slab.simulation->getModelManager()->getCoefficientManager();
    for (std::string name :
         {"Magnetic Vector Potential", "Magnetic Flux Density", "Magnetic Field", "Electric Current Density"})
        EXPECT_TRUE(manager.hasCffComplexVector(name)) << name;
    for (std::string name : {"Ohmic Heating", "Relative Magnetic Permeability"})
        EXPECT_TRUE(manager.hasCffScalar(name)) << name;
    for (std::string name :
         {"Magnetic Flux Density-Rms", "Magnetic Flux Density-Abs", "Regularization Coefficient",
          "Regularization Electric Current Density", "Electric Current Density-Rms",
          "Electric Current Density-Abs", "Lorentz Force Density", "Magnetic Energy Density"}) {
        // A name counts as hidden only if all three lookups miss it; a quantity listed under
        // another kind would be caught here.
        EXPECT_FALSE(manager.hasCffScalar(name) || manager.hasCffVector(name) ||
                     manager.hasCffComplexVector(name))
            << name;
    }
    // "-Real" of B is the curl coefficient itself.
    auto real = manager.resolveComplexVectorHalf("Magnetic Flux Density-Real");
    ASSERT_TRUE(real);
    EXPECT_NE(dynamic_cast<ostrel::FastCurlGridFunctionCoefficient*>(real.get()), nullptr);
    EXPECT_TRUE(manager.resolveComplexVectorHalf("Electric Current Density-Imag"));

    // μr = 1 everywhere; the regularisation coefficient 1e-6/(μr μ0).
    fem::Mesh& mesh = *slab.simulation->getMesh()->getParMesh();
    fem::ElementTransformation* T = mesh.GetElementTransformation(0);
    fem::IntegrationPoint ip;
    ip.Set3(0.5, 0.5, 0.5);
    T->SetIntPoint(&ip);
    CffRelativeMagneticPermeabilityComplex::CffEngine mur(*slab.model);
    EXPECT_NEAR(mur.evaluate(*T, ip), 1.0, 1e-14);
    CffRegularizationCoefficient::CffEngine k(*slab.model);
    // About 0.796 for this μ0. The factor 1e-14 makes the bound relative to the expected value.
    EXPECT_NEAR(k.evaluate(*T, ip), 1e-6 / mu0, 1e-6 / mu0 * 1e-14);
    // Order 0 marks the coefficient as constant.
    EXPECT_EQ(k.coefficientOrder(), 0);
    // The T-Ω outputs refuse until the model has its T-Ω potentials.
    TimeHarmonicMagneticModel tomega(50.0, Marker(Where::Volume, true), 1, Formulation::TOmega);
    try {
        // Constructing the model and the output is allowed; the refusal comes when the engine is
        // requested.
        CffElectricCurrentDensityTOmega(tomega).getEngine();
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "CffElectricCurrentDensityTOmega: the T-Omega potentials are not available; the "
                               "model must be initialized in the T-Omega formulation first.");
    }
}

// Checks the formulas by hand-worked numbers, without a mesh or model. Phasors are peak values, so
// products of two of them carry a factor ½ in the time average.
TEST(TimeHarmonicMagneticOutputs, TheFormulasOnWorkedValues) {
    using namespace formulas;
    fem::ComplexVector c(3);
    c[0] = cplx(3, 4);
    c[1] = 0.0;
    c[2] = 0.0;
    // |3+4i|² = 25, and half of it under the root gives √12.5. The next vector adds |-2i|² = 4,
    // giving √(29/2) = √14.5.
    EXPECT_NEAR(rms(c), std::sqrt(12.5), 1e-15);
    fem::ComplexVector B(3);
    B[0] = cplx(3, 4);
    B[1] = 0.0;
    B[2] = cplx(0, -2);
    EXPECT_NEAR(rms(B), std::sqrt(14.5), 1e-15);
    EXPECT_NEAR(rms(B), 3.807887, 1e-6);
    B[2] = cplx(std::numeric_limits<double>::infinity(), 0.0);
    // An infinite component must come out as infinity, not turn into NaN.
    EXPECT_TRUE(std::isinf(rms(B)));

    fem::DenseMatrix sigma(3);
    sigma = 0.0;
    sigma(0, 0) = sigma(1, 1) = sigma(2, 2) = 7.0;
    fem::ComplexVector A(3), J(3);
    A[0] = cplx(0, 2.0);
    A[1] = A[2] = 0.0;
    // J = -iωσA: with A = 2i, ω = 5 and σ = 7 the two imaginary units cancel the sign and J is
    // +70, purely real.
    eddyCurrent(sigma, A, 5.0, J);
    EXPECT_EQ(J[0], cplx(5.0 * 7.0 * 2.0, 0.0));

    J[0] = cplx(1e6, 2e6);
    J[1] = J[2] = 0.0;
    // |J|²/(2σ) = (1e12 + 4e12)/(2·1e6) = 2.5e6.
    EXPECT_NEAR(ohmicHeating(J, 1e6), 2.5e6, 1e-6);
    // Below σ = 0.001 the heating is set to zero instead of dividing by a vanishing conductivity;
    // the limit itself still counts as conducting.
    EXPECT_EQ(ohmicHeating(J, 0.0009), 0.0);
    EXPECT_GT(ohmicHeating(J, 0.001), 0.0);
    sigma = 0.0;
    sigma(0, 0) = 3.0;
    // (3 + 0 + 0)/3 = 1: the mean divides by three even when diagonal entries are zero.
    EXPECT_EQ(diagonalMean(sigma), 1.0);

    fem::ComplexVector j(3), b(3);
    j[0] = 0.0;
    j[1] = 1.0;
    j[2] = 0.0;
    b[0] = b[1] = 0.0;
    b[2] = 1.0;
    fem::Vector F;
    lorentzForce(j, b, F);
    // (0,1,0) × (0,0,1) = (1,0,0), and the time average halves it.
    EXPECT_EQ(F(0), 0.5);
    EXPECT_EQ(F(1), 0.0);
    EXPECT_EQ(F(2), 0.0);
    // A quarter period out of phase, current and flux average to no force.
    b[2] = cplx(0.0, 1.0);
    lorentzForce(j, b, F);
    EXPECT_EQ(F.Normlinf(), 0.0);

    fem::ComplexVector h(3);
    b[0] = 2.0;
    b[1] = b[2] = 0.0;
    h[0] = 3.0;
    h[1] = h[2] = 0.0;
    // A quarter of the real product, 2·3/4 = 1.5: one half from the energy formula, another from
    // the time average.
    EXPECT_EQ(energyDensity(b, h), 1.5);

    fem::DenseMatrix nu(3);
    nu = 0.0;
    nu(0, 0) = nu(1, 1) = nu(2, 2) = 795774.7150262763;
    // The matrix is a reluctivity of 1/μ0, so 1/(ν·μ0) gives 1.
    EXPECT_NEAR(relativePermeability(nu), 1.0, 1e-12);
}

// Flag 1 (a coil) suppresses the eddy current; flag 2 (a core-loss region) keeps it, as the eddy form
// keeps σ there: the current density and the heat stay numbers.
TEST(TimeHarmonicMagneticOutputs, SuppressionFlagsOfCoilsAndCoreLossRegions) {
    SlabCase slab(1, 4, 50.0);
    std::shared_ptr<fem::GridFunction const> flags = eddyCurrentSuppressionValues(*slab.model);
    // The engines read this same array, so writing to it changes what they see without a rebuild.
    // That is why both can be created once, before any flag is set.
    auto& values = const_cast<fem::GridFunction&>(*flags);
    fem::Mesh& mesh = *slab.simulation->getMesh()->getParMesh();
    fem::ElementTransformation* T = mesh.GetElementTransformation(0);
    fem::IntegrationPoint ip;
    ip.Set3(0.5, 0.5, 0.5);
    T->SetIntPoint(&ip);
    CffElectricCurrentDensity::CffEngine J(*slab.model);
    CffOhmicHeatingComplex::CffEngine q(*slab.model);
    fem::ComplexVector free(3), flagged(3);
    J.evaluate(free, *T, ip);
    double const heat = q.evaluate(*T, ip);
    // A positive heat first, so that the later zero can only come from the flag.
    EXPECT_GT(heat, 0.0);
    values(0) = 2.0;
    J.evaluate(flagged, *T, ip);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(flagged[k], free[k]);
    // Exact comparison, since flag 2 must leave the evaluation as it was and not merely close to
    // it.
    EXPECT_EQ(q.evaluate(*T, ip), heat);
    values(0) = 1.0;
    // With flag 1 the current is exactly zero, and the heat computed from it follows.
    J.evaluate(flagged, *T, ip);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(flagged[k], cplx(0.0, 0.0));
    EXPECT_EQ(q.evaluate(*T, ip), 0.0);
    // The array belongs to the model, so the element is set back to unsuppressed before the test
    // ends.
    values(0) = 0.0;
}

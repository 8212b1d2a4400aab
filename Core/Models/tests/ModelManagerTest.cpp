/*
 * Drives a ModelManager with scripted test models and checks the order and effect of its calls.
 * The models append what is called on them to a shared journal, so most checks compare journal
 * entries, captured standard output or exception texts. A typical test adds models, initialises
 * the manager, clears the journal and then iterates, which leaves only the phase of interest to
 * compare. Two orders run through the tests: the order in which models were added, used for
 * listings, and the run order from the priority table, which readings between models can change.
 * Later tests cover refusal of duplicates, saving and restoring.
 */
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Materials/MaterialManager.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/SolveError.hpp"
#include "Core/Models/TimeStepUpdateTrait.hpp"
#include "Core/Models/tests/TestModels.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

using testing_models::Journal;
using testing_models::TestModel;
using testing_models::waitFor;

namespace {

// Names of the priority table in run order, with the display names of their residual columns.
constexpr char const* thermal = "thermal.SolidTemperatureModel";                              // 3
constexpr char const* electrostatics = "electromagnetics.electrostatics.ElectrostaticsModel"; // 5
constexpr char const* coil = "electromagnetic.ExcitationCoilModel";                           // 6
constexpr char const* harmonic = "electromagnetic.TimeHarmonicMagneticModel";                 // 7
constexpr char const* transient = "electromagnetic.TimeDomainMagneticModel";                  // 8
constexpr char const* coreLoss = "electromagnetic.CoreLossModel";                             // 11

// Gives each test a fresh machine, journal, domain and manager. Members are built in declaration
// order and destroyed in reverse, so the manager, declared last, finds its coefficients and domain
// ready and goes before them.
class ModelManagerTest : public testing::Test {
protected:
    void SetUp() override { machine = std::make_unique<Machine>(false, Verbosity::INFO); }

    // The first argument is the class name that must be in the priority table, the second the
    // display name used in listings and residual columns. All models made here write to the same
    // journal, which is what makes their relative order visible.
    std::shared_ptr<TestModel> model(char const* name, char const* display = "Model") {
        return std::make_shared<TestModel>(name, display, journal);
    }

    /// Runs the call and returns what it printed on standard output.
    template <class F>
    std::string printed(F&& call) {
        testing::internal::CaptureStdout();
        try {
            call();
        } catch (...) {
            // The capture has to end before the exception goes on, because googletest allows one
            // capture of standard output at a time and the next one would abort. The text is
            // dropped; a test that needs output from a failing call captures it by hand.
            testing::internal::GetCapturedStdout();
            throw;
        }
        return testing::internal::GetCapturedStdout();
    }

    // Selects the journal entries that start with the prefix, in journal order. Searching
    // backwards from position 0 can match only at the start, so "init:" does not match in the
    // middle of an entry.
    std::vector<std::string> entries(std::string const& prefix) const {
        std::vector<std::string> found;
        std::copy_if(journal->begin(), journal->end(), std::back_inserter(found),
                     [&](std::string const& e) { return e.rfind(prefix, 0) == 0; });
        return found;
    }

    std::unique_ptr<Machine> machine;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<CoefficientFunctionManager> coefficients = std::make_shared<CoefficientFunctionManager>();
    std::shared_ptr<Domain> domain = std::make_shared<Domain>();
    ModelManager manager{coefficients, domain};
};

// Turns an expected exception into a comparable string. If nothing is thrown, the returned marker
// makes the comparison fail with a readable text instead of passing unnoticed.
std::string modelManagerMessageOf(std::function<void()> const& call) {
    try {
        call();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

// The column header appears for iterations 0 and 50 but not for 24, while the line about missing
// residuals appears each time. Constructing the manager is enough to make it the domain's mesh
// observer.
TEST_F(ModelManagerTest, EmptyManagerPrintsHeaderEveryTwentyFifthIteration) {
    EXPECT_EQ(domain->getMeshChangeObserver(), &manager);
    EXPECT_EQ(printed([&] { manager.initialize(); }), "");
    EXPECT_TRUE(manager.isInitialized());
    EXPECT_EQ(printed([&] { manager.iterate(0); }),
              "[INFO] Iterating models at 0.\nIteration |\n  - No residuals available -  \n");
    EXPECT_EQ(printed([&] { manager.iterate(24); }),
              "[INFO] Iterating models at 24.\n  - No residuals available -  \n");
    EXPECT_EQ(printed([&] { manager.iterate(50); }),
              "[INFO] Iterating models at 50.\nIteration |\n  - No residuals available -  \n");
}

// The announcement line and the table have different thresholds: at DEFAULT the announcement is
// gone and the table remains, and from the value 3 on both are gone.
TEST_F(ModelManagerTest, ResidualTableFollowsTheLogThreshold) {
    auto const heat = model(thermal, "Thermal");
    heat->residual = [] { return 0.25; };
    manager.addModel(heat);
    printed([&] { manager.initialize(); });
    // The table counts from one, so iteration 0 is shown as 1.
    std::string const table = "Iteration |       Thermal |\n        1 |  2.500000e-01 |\n";
    struct Case {
        Verbosity threshold;
        std::string out;
    };
    Case const cases[] = {
        {Verbosity::DEBUG, "[INFO] Iterating models at 0.\n" + table},
        {Verbosity::INFO, "[INFO] Iterating models at 0.\n" + table},
        {Verbosity::DEFAULT, table},
        {static_cast<Verbosity>(3), ""},
        {Verbosity::WARNING, ""},
        {Verbosity::ERROR, ""},
    };
    // Passing 0 each time makes the header part of the expected table in each case; a rising index
    // would print it only now and then.
    for (auto const& c : cases) {
        Logger::setLogLevel(c.threshold);
        EXPECT_EQ(printed([&] { manager.iterate(0); }), c.out) << static_cast<int>(c.threshold);
    }
    // Six thresholds mean six iterations, and all six left a residual, including the three that
    // printed nothing.
    EXPECT_EQ(manager.getModelResiduals(thermal).size(), 6u) << "a quiet iteration still solves";
}

// The models are added with priorities 8, 3 and 11 and must run as 3, 8, 11. Listings and
// getResiduals keep the order of adding instead, so the two orders can be told apart.
TEST_F(ModelManagerTest, RunsInPriorityOrderAndKeepsResidualHistories) {
    auto const magnetic = model(transient, "Time-Domain Magnetic");
    auto const heat = model(thermal, "Thermal");
    auto const hidden = model(coreLoss, "Core Loss");
    heat->residual = [] { return 1.5e-3; };
    // A solve without a residual is shown as Frozen in the table and still takes an empty entry in
    // the history, which keeps the histories the same length as the number of iterations.
    magnetic->residual = [] { return std::nullopt; };
    hidden->residual = [] { return 4.0; };
    // Hiding the residual removes the column and the entry in getResiduals, but the history is
    // still recorded and can be read by class name, as the two values of 4.0 below show.
    hidden->showsResidual = false;
    manager.addModel(magnetic);
    manager.addModel(heat);
    manager.addModel(hidden);
    // Coefficient functions are registered while a model is being added, hence the order of adding
    // and not the run order.
    EXPECT_EQ(entries("cff:"),
              (std::vector<std::string>{"cff:" + std::string(transient), "cff:" + std::string(thermal),
                                        "cff:" + std::string(coreLoss)}));

    printed([&] { manager.initialize(); });
    EXPECT_EQ(entries("init:"), (std::vector<std::string>{"init:" + std::string(thermal) + ":true",
                                                          "init:" + std::string(transient) + ":true",
                                                          "init:" + std::string(coreLoss) + ":true"}));
    // Drops the entries from adding and initialising, so that the whole journal can be compared
    // with the three solves.
    journal->clear();
    EXPECT_EQ(printed([&] { manager.iterate(0); }), "[INFO] Iterating models at 0.\n"
                                                    "Iteration |       Thermal | Time-Domain Magnetic |\n"
                                                    "        1 |  1.500000e-03 |               Frozen |\n");
    EXPECT_EQ(*journal, (Journal{"solve:" + std::string(thermal), "solve:" + std::string(transient),
                                 "solve:" + std::string(coreLoss)}));
    printed([&] { manager.iterate(1); });

    EXPECT_EQ(manager.getModelResiduals(coreLoss), (std::vector<std::optional<double>>{4.0, 4.0}));
    EXPECT_EQ(manager.getModelResiduals(transient),
              (std::vector<std::optional<double>>{std::nullopt, std::nullopt}));
    auto const residuals = manager.getResiduals();
    // Three models ran, but the one that hides its residual is left out.
    ASSERT_EQ(residuals.size(), 2u);
    EXPECT_EQ(residuals[0].first, "Time-Domain Magnetic");
    EXPECT_EQ(residuals[1].first, "Thermal");
    EXPECT_EQ(residuals[1].second, (std::vector<std::optional<double>>{1.5e-3, 1.5e-3}));
    EXPECT_EQ(manager.listModels(),
              (std::vector<std::string>{"Time-Domain Magnetic", "Thermal", "Core Loss"}));
    // The flag is read at the time of the call: the model disappears from the listing although it
    // was added long before.
    hidden->internal = true;
    EXPECT_EQ(manager.listModels(), (std::vector<std::string>{"Time-Domain Magnetic", "Thermal"}));

    EXPECT_EQ(manager.getModel(thermal), heat);
    // Every name the manager lists is a name it takes.
    for (auto const& listed : manager.listModels())
        EXPECT_EQ(manager.getModel(listed)->getModelName(), listed);
    // A model can be asked for by class name or by display name, both for the model itself and for
    // its residuals.
    EXPECT_EQ(manager.getModel("Thermal"), heat);
    EXPECT_EQ(manager.getModelResiduals("Thermal"), manager.getModelResiduals(thermal));
    EXPECT_THROW(manager.getModel("Core Loss"), std::runtime_error) << "an internal model is not listed";
    // All three models match the type. The result is the thermal one, first in run order, and not
    // the magnetic one that was added first.
    EXPECT_EQ(manager.has<TestModel>(true), heat);
    EXPECT_EQ(manager.has<ModelManagerTest>(false), nullptr) << "no model is of an unrelated type";

    // Reset discards the residual histories, so both queries throw afterwards. The list query
    // names the first model in order of adding.
    manager.reset();
    EXPECT_EQ(modelManagerMessageOf([&] { manager.getModelResiduals(thermal); }),
              "ModelManager: No residuals found for model thermal.SolidTemperatureModel");
    EXPECT_EQ(modelManagerMessageOf([&] { manager.getResiduals(); }),
              "ModelManager: No residuals found for model electromagnetic.TimeDomainMagneticModel");
    EXPECT_EQ(modelManagerMessageOf([&] { manager.getModel("Thermals"); }),
              "ModelManager: No model with name Thermals found.");
    // With true, a missing type throws instead of returning null as it did above with false. Only
    // the start of the message is compared.
    EXPECT_EQ(modelManagerMessageOf([&] {
                  manager.has<ModelManagerTest>(true);
              }).rfind("ModelManager: No model of type ", 0),
              0u);
    EXPECT_TRUE(heat->isInitialized()) << "reset does not clear the initialised flag";
}

namespace {
// A heat source worth nothing: the tests only follow who reads whom.
std::function<std::shared_ptr<fem::Coefficient const>()> noHeat() {
    // Builds a new constant at each call, which suits a registry factory; it also stands for a
    // temperature below, since no test reads its value.
    return [] { return std::make_shared<fem::ConstantCoefficient const>(0.0); };
}

// Must run before the model is added, because the manager collects the couplings when it places
// the model. The raw pointer avoids a model that owns itself through its own member.
void provideHeat(std::shared_ptr<TestModel> const& model) {
    model->couplings = [raw = model.get()](ostrel::Coupling::CouplingRegistry& registry) {
        registry.provide<ostrel::Coupling::VolumetricHeatSource>(*raw, noHeat(), "Ohmic Heating");
    };
}

void provideTemperature(std::shared_ptr<TestModel> const& model) {
    model->couplings = [raw = model.get()](ostrel::Coupling::CouplingRegistry& registry) {
        registry.provide<ostrel::Coupling::Temperature>(*raw, noHeat());
    };
}
} // namespace

// A model that reads another one's output while it registers its forms is solved after it; the
// residual columns keep the priority order. Reads made outside the manager's calls (a report) order
// nothing.
TEST_F(ModelManagerTest, AModelThatReadsAnotherOnesOutputIsSolvedAfterIt) {
    // By priority the order would be thermal 3, harmonic 7, core loss 11. Thermal reads harmonic's
    // heat source while registering its forms, so harmonic moves in front of it and core loss
    // stays last.
    auto const heat = model(thermal, "Thermal");
    auto const field = model(harmonic, "Harmonic");
    auto const loss = model(coreLoss, "Core Loss");
    provideHeat(field);
    // The read happens inside a call made by the manager, which is how it knows that thermal is
    // the reader. The single source also shows that harmonic's registration was in place before
    // the forms were built.
    heat->onForms = [](ModelManager const& models) {
        EXPECT_EQ(models.getCouplingRegistry().getAll<ostrel::Coupling::VolumetricHeatSource>().size(), 1u);
    };
    heat->residual = [] { return 1.0; };
    field->residual = [] { return 2.0; };
    loss->showsResidual = false;
    // Added in neither run nor priority order, so a correct result cannot come from the order of
    // adding.
    for (auto const& m : {loss, heat, field})
        manager.addModel(m);
    manager.getCouplingRegistry().getAll<ostrel::Coupling::VolumetricHeatSource>(); // a report's read
    std::string const out = printed([&] { manager.initialize(); });
    journal->clear();
    // The columns still show Thermal before Harmonic although Harmonic is solved first.
    EXPECT_EQ(printed([&] { manager.iterate(0); }), "[INFO] Iterating models at 0.\n"
                                                    "Iteration |       Thermal |      Harmonic |\n"
                                                    "        1 |  1.000000e+00 |  2.000000e+00 |\n");
    EXPECT_EQ(entries("solve:"),
              (std::vector<std::string>{"solve:" + std::string(harmonic), "solve:" + std::string(thermal),
                                        "solve:" + std::string(coreLoss)}));
    // One recorded read, the one made in the forms; the read made from the test itself left no
    // record.
    EXPECT_EQ(manager.getCouplingRegistry().reads().size(), 1u);
    EXPECT_EQ(out.find("read each other"), std::string::npos) << out;
}

// Models that read each other keep their priority order, and the run is told once that the coupled
// result needs more iterations.
TEST_F(ModelManagerTest, ModelsThatReadEachOtherWarnOnceAndKeepThePriorityOrder) {
    // Thermal reads harmonic's heat source in its forms, and harmonic reads thermal's temperature
    // in its solve, which closes the cycle only once the solves have begun. Core loss reads the
    // temperature as well but provides nothing, so it stays outside.
    auto const heat = model(thermal, "Thermal");
    auto const field = model(harmonic, "Harmonic");
    auto const other = model(coreLoss, "Core Loss");
    provideTemperature(heat);
    provideHeat(field);
    heat->onForms = [](ModelManager const& models) {
        models.getCouplingRegistry().getAll<ostrel::Coupling::VolumetricHeatSource>();
    };
    // The conductivity's temperature is read in the solve.
    field->onSolve = [this] { manager.getCouplingRegistry().get<ostrel::Coupling::Temperature>("Harmonic"); };
    // A model downstream of the cycle is not part of it.
    other->onForms = [](ModelManager const& models) {
        models.getCouplingRegistry().get<ostrel::Coupling::Temperature>("Core Loss");
    };
    for (auto const& m : {other, field, heat})
        manager.addModel(m);
    printed([&] { manager.initialize(); });
    journal->clear();
    std::string out;
    // Iteration 0 knows only that thermal reads harmonic and solves harmonic, thermal, core loss.
    // Iterations 1 and 2 know both directions and return to the priority order thermal, harmonic,
    // core loss.
    for (unsigned i = 0; i < 3; ++i)
        out += printed([&] { manager.iterate(i); });
    // The first solve of the field shows that it reads the temperature: from then on the cycle is known.
    EXPECT_EQ(entries("solve:"),
              (std::vector<std::string>{"solve:" + std::string(harmonic), "solve:" + std::string(thermal),
                                        "solve:" + std::string(coreLoss), "solve:" + std::string(thermal),
                                        "solve:" + std::string(harmonic), "solve:" + std::string(coreLoss),
                                        "solve:" + std::string(thermal), "solve:" + std::string(harmonic),
                                        "solve:" + std::string(coreLoss)}));
    std::size_t const first =
        out.find("[WARNING] ModelManager: the models 'Thermal', 'Harmonic' read each other's output");
    ASSERT_NE(first, std::string::npos) << out;
    // The second search starts at the end of the warning's line, so any hit would be a second
    // warning.
    EXPECT_EQ(out.find("read each other", out.find('\n', first)), std::string::npos)
        << "warned once: " << out;
    // Cuts out the single warning line. The searches below then cannot be satisfied by other
    // output, and the absence of Core Loss is checked for this line alone.
    std::string const line = out.substr(first, out.find('\n', first) - first);
    EXPECT_NE(line.find("'Thermal' reads the heat source of 'Harmonic'"), std::string::npos) << line;
    EXPECT_NE(line.find("'Harmonic' reads the temperature of 'Thermal'"), std::string::npos) << line;
    EXPECT_NE(line.find("more iterations"), std::string::npos) << line;
    EXPECT_EQ(line.find("Core Loss"), std::string::npos) << line;
}

// A solve that failed in the linear algebra without knowing for which model is named after the model.
TEST_F(ModelManagerTest, ASolveErrorWithoutOwnerIsNamedAfterTheModel) {
    auto const heat = model(thermal, "Thermal");
    // The error carries only the text of the linear algebra; the manager catches it and puts
    // display name and class name in front.
    heat->onSolve = [] {
        throw ostrel::UnattributedSolveError("HYPRE PCG: HYPRE recorded error 12 (bad argument)");
    };
    manager.addModel(heat);
    printed([&] { manager.initialize(); });
    // The inner helper discards the output and passes the exception on to the outer one, which
    // returns its text.
    EXPECT_EQ(
        modelManagerMessageOf([&] { printed([&] { manager.iterate(0); }); }),
        "Thermal model (thermal.SolidTemperatureModel): HYPRE PCG: HYPRE recorded error 12 (bad argument)");
}

// Each initialisation phase tries the models that are still waiting, in run order, and logs a line
// per attempt even when the model is not ready. The scenarios check how many phases that takes and
// which error ends a run that cannot finish.
TEST_F(ModelManagerTest, InitialisationPhasesFollowDependencies) {
    // An empty error means that initialisation must succeed. An empty phase list means that only
    // the number of attempts is checked.
    struct Scenario {
        char const* what;
        std::function<void(std::vector<std::shared_ptr<TestModel>>&)> wire;
        int models;
        std::string error;
        std::vector<std::string> phases; // the INFO lines of the phases, in order
    };
    auto const phaseLine = [](int phase, char const* name) {
        return "[INFO] Initializing model (phase " + std::to_string(phase) + "): " + name;
    };
    // Listed in run order, so a smaller index in a scenario is a model that is tried earlier
    // within a phase.
    char const* const names[] = {thermal, electrostatics, coil, harmonic, transient, coreLoss};
    std::vector<Scenario> const scenarios{
        {"the later waits for the earlier",
         [](auto& m) { m[1]->ready = waitFor(m[0]); },
         2,
         "",
         {phaseLine(1, thermal), phaseLine(1, electrostatics)}},
        {"the earlier waits for the later",
         [](auto& m) { m[0]->ready = waitFor(m[1]); },
         2,
         "",
         {phaseLine(1, thermal), phaseLine(1, electrostatics), phaseLine(2, thermal)}},
        {"each waits for the other",
         [](auto& m) {
             // Neither model gets ready in phase 1, and a phase without progress ends the attempt
             // at once with both models named. That is why the expected lines stop after one
             // phase.
             m[0]->ready = waitFor(m[1]);
             m[1]->ready = waitFor(m[0]);
         },
         2,
         "ModelManager: cyclic or unmet model-initialization dependency; stalled models: "
         "thermal.SolidTemperatureModel, electromagnetics.electrostatics.ElectrostaticsModel",
         {phaseLine(1, thermal), phaseLine(1, electrostatics)}},
        {"one that never gets ready",
         [](auto& m) { m[0]->ready = [] { return false; }; },
         1,
         "ModelManager: cyclic or unmet model-initialization dependency; stalled models: "
         "thermal.SolidTemperatureModel",
         {phaseLine(1, thermal)}},
        {"a chain of six",
         [](auto& m) {
             // Each model waits for the next one, which is tried later in the same phase, so a
             // phase completes only the last model still waiting. After five phases five of the
             // six are done and the first, thermal, is named in the error.
             for (std::size_t i = 0; i + 1 < m.size(); ++i)
                 m[i]->ready = waitFor(m[i + 1]);
         },
         6,
         "ModelManager: model 'thermal.SolidTemperatureModel' did not initialize within 5 phases",
         {}},
    };
    for (auto const& s : scenarios) {
        // The journal belongs to the fixture and still holds the entries of the previous scenario,
        // which would spoil the count of forms below.
        journal->clear();
        // A manager makes itself the observer of its domain, so each scenario uses its own domain
        // and leaves the fixture's alone.
        auto const local = std::make_shared<Domain>();
        ModelManager models(coefficients, local);
        std::vector<std::shared_ptr<TestModel>> m;
        for (int i = 0; i < s.models; ++i)
            m.push_back(model(names[i]));
        // The wiring must come after all models exist, because a condition refers to another model
        // in the list.
        s.wire(m);
        for (auto it = m.rbegin(); it != m.rend(); ++it) // added in reverse: the table decides the order
            models.addModel(*it);
        std::string error;
        // Captured by hand because the phase lines are needed even when initialisation throws, and
        // the fixture's helper drops the output in that case.
        testing::internal::CaptureStdout();
        try {
            models.initialize();
        } catch (std::runtime_error const& e) {
            error = e.what();
        }
        std::string const out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(error, s.error) << s.what;
        std::vector<std::string> phases;
        std::size_t pos = 0;
        // Collects each matching line without its line break and goes on from the end of that
        // line, so no line is found twice.
        while ((pos = out.find("[INFO] Initializing model", pos)) != std::string::npos) {
            auto const end = out.find('\n', pos);
            phases.push_back(out.substr(pos, end - pos));
            pos = end;
        }
        // For the chain the attempts are 6 in phase 1, then 5, 4, 3 and 2, together 20, because
        // each phase completes one model.
        if (!s.phases.empty())
            EXPECT_EQ(phases, s.phases) << s.what;
        else
            EXPECT_EQ(phases.size(), 6u + 5u + 4u + 3u + 2u)
                << s.what << ": one model per phase, from the last";
        EXPECT_EQ(models.isInitialized(), s.error.empty()) << s.what;
        // Forms are registered only after all models are initialised: one entry per model on
        // success, none at all if a single model is stuck.
        if (s.error.empty())
            EXPECT_EQ(entries("forms:").size(), m.size()) << s.what;
        else
            EXPECT_TRUE(entries("forms:").empty()) << s.what << ": no forms after a failed initialisation";
    }
}

// Validation covers all models before anything is initialised. Warnings are logged and let the run
// go on; errors from all models are gathered into one exception.
TEST_F(ModelManagerTest, ValidationWarningsAreLoggedAndErrorsStopEverything) {
    auto const a = model(thermal);
    auto const b = model(transient);
    a->issues.issues.push_back({Validation::warning, "thermal: no boundary conditions"});
    manager.addModel(a);
    manager.addModel(b);
    std::string const out = printed([&] { manager.initialize(); });
    // The warning belongs to the first model but is printed after both validation lines, so the
    // issues are reported once all models have been checked.
    EXPECT_NE(out.find("[INFO] validating model domain: thermal.SolidTemperatureModel\n"
                       "[INFO] validating model domain: electromagnetic.TimeDomainMagneticModel\n"
                       "[WARNING] thermal: no boundary conditions\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(manager.isInitialized());

    // A second manager with its own domain, so the successful one above stays the observer of the
    // fixture's domain.
    ModelManager failing(coefficients, std::make_shared<Domain>());
    auto const c = model(thermal);
    auto const d = model(transient);
    auto const e = model(coreLoss);
    c->issues = Validation::Error("thermal: region 'Core' is empty");
    // This model has both an error and a warning; the exception text must hold only the error.
    c->issues.append(Validation::Warning("ignored in the message"));
    // The model between the two faulty ones has no issues. That the message also contains this
    // later error shows that validation does not stop at the first one.
    e->issues = Validation::Error("core loss: needs a magnetic model");
    for (auto const& m : {c, d, e})
        failing.addModel(m);
    journal->clear();
    std::string error;
    testing::internal::CaptureStdout();
    try {
        failing.initialize();
    } catch (std::runtime_error const& ex) {
        error = ex.what();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "ModelManager: validation errors\n[error] thermal: region 'Core' is empty\n"
                     "[error] core loss: needs a magnetic model");
    // No model was initialised, not even the one that passed validation.
    EXPECT_TRUE(entries("init:").empty());
    EXPECT_FALSE(failing.isInitialized());
}

// Follows the journal through one initialisation: validate all, initialise all, register all
// forms, then set up the solutions. One model asks for a rebuild there, and the forms of both are
// cleared and registered a second time.
TEST_F(ModelManagerTest, FormsAreRegisteredOnceAndRebuiltWhenASolutionAsks) {
    auto const a = model(thermal);
    auto const b = model(transient);
    // The request of this one model is enough to rebuild the forms of all. The last part of a
    // forms entry is false in the first registration and true in the rebuild.
    b->wantsRebuild = true;
    manager.addModel(a);
    manager.addModel(b);
    printed([&] { manager.initialize(); });
    std::string const t(thermal), m(transient);
    Journal const expected{"validate:" + t,       "validate:" + m,         "init:" + t + ":true",
                           "init:" + m + ":true", "forms:" + t + ":false", "forms:" + m + ":false",
                           "solution:" + t,       "solution:" + m,         "clear:" + t,
                           "clear:" + m,          "forms:" + t + ":true",  "forms:" + m + ":true"};
    // The first two entries are skipped; they are the coefficient registrations made when the two
    // models were added.
    EXPECT_EQ(Journal(journal->begin() + 2, journal->end()), expected);

    // Initialised models are left alone by the next call.
    journal->clear();
    printed([&] { manager.initialize(); });
    EXPECT_TRUE(journal->empty());
    // A model added later is initialised with all the others again, as in a fresh simulation holding all
    // three (the others' forms may take its fields or give it theirs): their forms go first.
    auto const c = model(coreLoss);
    manager.addModel(c);
    printed([&] { manager.initialize(); });
    std::string const l(coreLoss);
    // The forms are cleared twice here for different reasons. The first time removes what the
    // earlier initialisation had registered, before the registration marked false; the second
    // belongs to the rebuild that the transient model asks for, before the one marked true.
    EXPECT_EQ(*journal, (Journal{"cff:" + l,
                                 "validate:" + t,
                                 "validate:" + m,
                                 "validate:" + l,
                                 "init:" + t + ":true",
                                 "init:" + m + ":true",
                                 "init:" + l + ":true",
                                 "clear:" + t,
                                 "clear:" + m,
                                 "clear:" + l,
                                 "forms:" + t + ":false",
                                 "forms:" + m + ":false",
                                 "forms:" + l + ":false",
                                 "solution:" + t,
                                 "solution:" + m,
                                 "solution:" + l,
                                 "clear:" + t,
                                 "clear:" + m,
                                 "clear:" + l,
                                 "forms:" + t + ":true",
                                 "forms:" + m + ":true",
                                 "forms:" + l + ":true"}));
}

// One model is initialised and the other is not, which separates the two kinds of forwarding: time
// steps and resets reach both, mesh changes reach only the initialised one.
TEST_F(ModelManagerTest, ForwardsTimeStepsResetsAndMeshChanges) {
    // The object enters the static registry by being constructed and leaves it at the end of the
    // test, so nothing has to pass it to the manager.
    struct Counting : TimeStepUpdateTrait {
        int calls = 0;
        void updateTimeStep() override { ++calls; }
    } coilSpecification;
    auto const a = model(thermal);
    auto const b = model(transient);
    // Makes initialisation throw after the thermal model has already succeeded, leaving the mixed
    // state the test needs.
    b->ready = [] { return false; };
    manager.addModel(b);
    manager.addModel(a);
    EXPECT_THROW(printed([&] { manager.initialize(); }), std::runtime_error);
    journal->clear();
    manager.newTimeStep(0.5, 0.25);
    manager.finalizeTimeStep(0.5);
    manager.onMeshChange(MeshChangeEvent::Refine, MeshChangeContext());
    // The same notification by the real route, through the domain's observer. With the direct call
    // before it this gives two mesh entries for the thermal model and none for the other.
    domain->getMeshChangeObserver()->onMeshChange(MeshChangeEvent::Replace, MeshChangeContext());
    manager.reset();
    std::string const t(thermal), m(transient);
    // Within each call the models follow the run order, thermal first, although the transient one
    // was added first.
    EXPECT_EQ(*journal, (Journal{"update:" + t + ":0.5:0.25", "update:" + m + ":0.5:0.25",
                                 "finalize:" + t + ":0.5", "finalize:" + m + ":0.5", "mesh:" + t + ":0",
                                 "mesh:" + t + ":1", "reset:" + t, "reset:" + m}));
    // Exactly one call, from the single newTimeStep; finalising the step, the mesh changes and the
    // reset add none.
    EXPECT_EQ(coilSpecification.calls, 1);
}

// Adding the same object again is accepted and changes nothing, while another object of the same
// class is refused. The refusal must leave the first model in place, in the listing and in the
// lookup.
TEST_F(ModelManagerTest, SameObjectOnceSecondOfAKindRefused) {
    auto const first = model(thermal, "First");
    auto const second = model(thermal, "Second");
    manager.addModel(first);
    manager.addModel(first);
    EXPECT_EQ(manager.listModels(), std::vector<std::string>{"First"});
    // A second model of the kind would take the first one's run slot while the first keeps its fields.
    EXPECT_EQ(modelManagerMessageOf([&] { manager.addModel(second); }),
              fmt::format("ModelManager: the simulation already holds a First model "
                          "(thermal.SolidTemperatureModel, ID {}); a second one (ID {}) would replace it in "
                          "the run while the first keeps its reports and fields. A simulation runs one model "
                          "of each kind: give the first one every material and condition instead, or use a "
                          "new simulation for the second.",
                          first->getUniqueId(), second->getUniqueId()));
    EXPECT_EQ(manager.listModels(), std::vector<std::string>{"First"});
    EXPECT_EQ(manager.getModel(thermal), first);
    // Coils gather in one coil model.
    auto const coils = model(coil, "Coils");
    // For this class the refusal also carries advice on how to put several coils into the one
    // model, so only that part of the text is searched for.
    manager.addModel(coils);
    EXPECT_NE(modelManagerMessageOf([&] {
                  manager.addModel(model(coil, "More coils"));
              }).find("add every coil to the first one (add_coil_specification)"),
              std::string::npos);
    // Models of other kinds stay welcome, and a saved list restores one model per kind.
    manager.addModel(model(electrostatics, "Electrostatics"));
    EXPECT_EQ(manager.listModels(), (std::vector<std::string>{"First", "Coils", "Electrostatics"}));

    // The class name must be in the priority table. A display name passed in its place is refused,
    // and the list keeps its three models.
    EXPECT_EQ(modelManagerMessageOf([&] { manager.addModel(model("Time-Domain Magnetic")); }),
              "Model not found in priority table: \"Time-Domain Magnetic\"");
    EXPECT_EQ(manager.listModels().size(), 3u);
}

// Adding refuses a second model of a class, so such a list cannot be built through the manager;
// the test edits the saved data instead.
TEST_F(ModelManagerTest, ARestoredListWithTwoModelsOfAKindIsRefused) {
    // Saved by an earlier version, in which the second silently replaced the first.
    Properties saved;
    {
        // The writer lives only inside this block, since the saved properties are all that the
        // rest of the test needs.
        ModelManager writer{coefficients, std::make_shared<Domain>()};
        writer.addModel(model("flow.NavierStokesModel", "First"));
        writer.save(saved);
    }
    auto json = saved.getJson();
    // Repeats the first entry whole, which restores as two separate objects of one class and not
    // as the same object added twice.
    json["Models"].push_back(json["Models"][0]);
    auto restored =
        std::dynamic_pointer_cast<ModelManager>(Serialization::create("ModelManager", Properties(json)));
    // Reading the data still succeeds. The refusal comes in postRestore, where the models are
    // placed in the run order.
    ASSERT_TRUE(restored);
    auto const otherDomain = std::make_shared<Domain>();
    EXPECT_NE(modelManagerMessageOf([&] {
                  restored->postRestore(coefficients, otherDomain);
              }).find("ModelManager: the simulation already holds a First model (flow.NavierStokesModel"),
              std::string::npos);
}

// Restoring takes two steps. The factory rebuilds the model list from the data, and postRestore
// supplies the coefficients and the domain, after which models can be looked up, initialised and
// reached by mesh changes.
TEST_F(ModelManagerTest, SavesTheModelListAndRestoresThroughTheFactory) {
    auto const a = model("flow.NavierStokesModel", "Flow");
    auto const b = model("flow.PassiveScalarModel", "Scalar");
    manager.addModel(a);
    manager.addModel(b);
    Properties saved;
    manager.save(saved);
    auto const& json = saved.getJson();
    EXPECT_EQ(json["ClassName"], "ModelManager");
    EXPECT_EQ(json["ID"], manager.getUniqueId());
    ASSERT_EQ(json["Models"].size(), 2u);
    EXPECT_EQ(json["Models"][0]["ClassName"], "flow.NavierStokesModel");
    EXPECT_EQ(json["Models"][0]["ID"], a->getUniqueId());
    EXPECT_EQ(json["Models"][1]["Display"], "Scalar");

    // The factory returns a base pointer; the cast gives null if the class name in the data led to
    // another type, which the next line catches.
    auto restored = std::dynamic_pointer_cast<ModelManager>(Serialization::create("ModelManager", saved));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->listModels(), (std::vector<std::string>{"Flow", "Scalar"}));
    EXPECT_THROW(restored->getModel("flow.PassiveScalarModel"), std::runtime_error)
        << "no run order before postRestore";
    auto const otherDomain = std::make_shared<Domain>();
    restored->postRestore(coefficients, otherDomain);
    EXPECT_EQ(otherDomain->getMeshChangeObserver(), restored.get());
    EXPECT_EQ(restored->getModel("flow.PassiveScalarModel")->getModelName(), "Scalar");
    printed([&] { restored->initialize(); });
    EXPECT_TRUE(restored->isInitialized());
    // Releases the last owner and so destroys the manager. The domain must not keep a pointer to
    // it, or the next mesh change would call a dead object.
    restored.reset();
    EXPECT_EQ(otherDomain->getMeshChangeObserver(), nullptr) << "a destroyed manager detaches itself";

    struct Case {
        char const* json;
        char const* error;
    };
    // Three entries that cannot become a model: a known class that is not a model, an unknown
    // class, and an entry without a class name.
    Case const cases[] = {
        {R"({"ClassName": "ModelManager", "Models": [{"ClassName": "MaterialManager"}]})",
         "Could not restore object of type \"MaterialManager\"."},
        {R"({"ClassName": "ModelManager", "Models": [{"ClassName": "NoSuchModel"}]})",
         "Unknown class name encountered during deserialization: \"NoSuchModel\"."},
        {R"({"ClassName": "ModelManager", "Models": [{"Display": "x"}]})",
         "Unknown key \"ClassName\" encountered during deserialization."},
    };
    for (auto const& c : cases) {
        // Keeps anything the failing restore writes to standard error out of the test log; the
        // captured text is not compared here.
        testing::internal::CaptureStderr();
        EXPECT_EQ(modelManagerMessageOf([&] {
                      Serialization::create("ModelManager", Properties(nlohmann::json::parse(c.json)));
                  }),
                  c.error);
        testing::internal::GetCapturedStderr();
    }
    testing::internal::CaptureStderr();
    // A missing model list is an error and is not taken as an empty one. Here the text on standard
    // error is compared, and of the exception only that it is a standard one.
    EXPECT_THROW(Serialization::create("ModelManager",
                                       Properties(nlohmann::json::parse(R"({"ClassName": "ModelManager"})"))),
                 std::exception);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Assertion failed: Unknown key \"Models\" encountered during deserialization.\n");
}

// The hat function of a closed coil's cut and its one-sided gradient, on a thick ring cut by the plane
// y = 0 at x > 0 (flow along +y there): the hat is one value at the cut cells' vertices on the side the flow
// points to (1 before the current normalisation rescales it) and 0 at every other vertex, 0 everywhere for
// an open coil; "One Sided Hat Function" is ∇h on the cut cells and zero elsewhere, also in a neighbour
// where h is not zero. Which coil fields are found by name.
//
// The coils' Joule heat at one frequency beyond the time-harmonic model's own term, on a winding on the
// coaxial wire: ½(1/f − 1)|J|²/σ, zero for a fill ratio of 1 and below 0.001 S/m, equal to the model's own
// heat for f = ½, and part of the model's "Ohmic Heating".
//
// The winding's heat handed to the thermal model in both domains: its total is I²R and an insulated winding
// warms by P·t/(ρc·V).
#include "Models/Electromagnetics/ExcitationCoil/tests/HarmonicCoilSupport.hpp"

#include "Core/Analysis/IntegralReports.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/MeshIteratorCell.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/TimeHarmonicMagneticFields.hpp"
#include "Models/Thermal/tests/ThermalTestSupport.hpp"

#include "Fem/fem/intrules.hpp"

#include <cmath>
#include <set>
#include <vector>

namespace coil_hat_and_heat_test {

using namespace coiltest;
using namespace ostrel::Electromagnetics::ExcitationCoil;

namespace {

double evalAt(fem::Coefficient const& c, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
    return const_cast<fem::Coefficient&>(c).Eval(T, ip);
}

} // namespace

TEST(CoilHatFunction, OneOnTheCutCellsVerticesOnTheFlowSideAndItsGradientOnlyOnTheCutCells) {
    CoilCase c(mesh("ring_full.geo", "-order 1 -setnumber hc 0.02 -setnumber hf 0.35"), 1, 0.0, {1});
    // Before the coil model has its fields, the coil engines refuse naming the missing field.
    EXPECT_EQ(errorText([&] { CffCoilConductivityEngine const engine(*c.coils); }),
              "MeshFieldManager: MeshField named \"CoilConductivity\" not found.");
    auto* functions = c.simulation->getCoefficientManager();
    c.coils->addCoilSpecification(std::make_shared<CoilSpecification>(
        "ring", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyClosed>(0.06, 0.0, 0.0, 0.0, 1.0, 0.0),
        std::make_shared<CoilTypeStranded>(3, nullptr),
        std::make_shared<CoilExcitationCurrent>(constant(1.0))));
    c.start(std::make_shared<SteadyRunner>(1));
    EXPECT_TRUE(functions->hasCffVector("One Sided Hat Function"));
    EXPECT_TRUE(functions->hasCffScalar("Generalized Source Potential"));
    EXPECT_FALSE(functions->hasCffScalar("CoilHatFunction"));
    EXPECT_FALSE(functions->hasCffScalar("MagneticFluxLinkage"));
    EXPECT_FALSE(functions->hasCffVector("CoilUnitElectricCurrentDensity"));

    fem::Mesh& m = *c.simulation->getMesh()->getParMesh();
    fem::GridFunction const& h = c.coils->getCoilHatVar().getGridFunction();
    auto const cut = MeshFieldManager::get<VarClosedCoilCutMarker>(&m);
    std::set<int> cutVertices;
    int cutCells = 0;
    for (int e = 0; e < m.GetNE(); ++e) {
        if (cut.at(e) == 0.0) continue;
        ++cutCells;
        fem::Array<int> v;
        m.GetElementVertices(e, v);
        for (int k : v)
            cutVertices.insert(k);
    }
    ASSERT_GT(cutCells, 0);
    // One positive value (the normalisation's scale) on the flow side of the cut, 0 elsewhere.
    double top = 0.0;
    for (int k = 0; k < h.Size(); ++k)
        top = std::max(top, h(k));
    ASSERT_GT(top, 0.0);
    int raised = 0;
    for (int k = 0; k < m.GetNV(); ++k) {
        double const* x = m.GetVertex(k);
        bool const expected = cutVertices.count(k) && x[1] > 0.0 && x[0] > 0.0;
        if (expected) ++raised;
        EXPECT_EQ(h(k), expected ? top : 0.0) << k << " at " << x[0] << ", " << x[1] << ", " << x[2];
    }
    EXPECT_GT(raised, 0);

    // The one-sided function: ∇h on the cut cells, zero on every other cell (also next to the cut).
    auto const oneSided = functions->getCffVector("One Sided Hat Function")->getEngine();
    int neighbours = 0;
    for (int e = 0; e < m.GetNE(); ++e) {
        fem::ElementTransformation* T = m.GetElementTransformation(e);
        fem::IntegrationPoint const& ip = fem::Geometries.GetCenter(m.GetElementGeometry(e));
        T->SetIntPoint(&ip);
        fem::Vector value(3), gradient(3);
        const_cast<fem::VectorCoefficient&>(*oneSided).Eval(value, *T, ip);
        h.GetGradient(*T, gradient);
        if (cut.at(e) != 0.0) {
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(value(i), gradient(i), 1e-12 * gradient.Norml2());
            continue;
        }
        if (gradient.Norml2() > 0.0) ++neighbours;
        EXPECT_EQ(value.Norml2(), 0.0) << e;
    }
    EXPECT_GT(neighbours, 0);
}

// A whole element of the unit current density (each potential gathered once, the element's map from
// ElementPoints) gives the numbers of the point-by-point path, on the cut cells (where the hat's gradient
// adds) and off them, on straight and on curved cells, at rules of one and of many points.
TEST(CoilUnitCurrentDensity, AWholeElementGivesThePointByPointNumbers) {
    struct Case {
        char const* options; // first-order cells and fields, or curved cells and second-order fields
        int order;
    };
    for (auto [options, order] : {Case{"-order 1 -setnumber hc 0.02 -setnumber hf 0.35", 1},
                                  Case{"-order 2 -setnumber hc 0.025 -setnumber hf 0.35", 2}}) {
        CoilCase c(mesh("ring_full.geo", options), order, 0.0, {1});
        c.coils->addCoilSpecification(std::make_shared<CoilSpecification>(
            "ring", Marker(Where::Volume, {1}), std::make_shared<CoilTopologyClosed>(0.06, 0.0, 0.0, 0.0, 1.0, 0.0),
            std::make_shared<CoilTypeStranded>(3, nullptr), std::make_shared<CoilExcitationCurrent>(constant(1.0))));
        c.start(std::make_shared<SteadyRunner>(1));
        fem::Mesh& m = *c.simulation->getMesh()->getParMesh();
        auto const cut = MeshFieldManager::get<VarClosedCoilCutMarker>(&m);
        CffCoilUnitCurrentDensityEngine const unit(*c.coils);
        ostrel::ElementPoints points;
        fem::IsoparametricTransformation T;
        std::vector<double> batch;
        int cutCells = 0, cells = 0;
        for (int e = 0; e < m.GetNE(); ++e) {
            if (m.GetAttribute(e) != 1) continue;
            for (int ruleOrder : {0, 4}) {
                fem::IntegrationRule const& rule = fem::IntRules.Get(m.GetElementGeometry(e), ruleOrder);
                points.set(m, e);
                points.map(rule);
                batch.assign(3 * static_cast<std::size_t>(rule.GetNPoints()), -1.0);
                ASSERT_TRUE(unit.evaluateAt(points, batch.data())) << options << ", cell " << e;
                m.GetElementTransformation(e, &T);
                for (int q = 0; q < rule.GetNPoints(); ++q) {
                    T.SetIntPoint(&rule.IntPoint(q));
                    fem::Vector V(3);
                    unit.evaluate(V, T, rule.IntPoint(q));
                    for (int k = 0; k < 3; ++k)
                        ASSERT_EQ(batch[static_cast<std::size_t>(3 * q + k)], V(k))
                            << options << ", cell " << e << ", point " << q << ", component " << k;
                }
            }
            ++cells;
            if (cut.at(e) != 0.0) ++cutCells;
        }
        EXPECT_GT(cutCells, 0) << options;
        EXPECT_GT(cells, cutCells) << options;
    }
}

TEST(CoilHatFunction, ZeroEverywhereForAnOpenCoil) {
    HarmonicCoax c(0.002, 50.0, false, 1);
    c.coils->addCoilSpecification(
        c.wire(std::make_shared<ec::CoilTypeStranded>(1, nullptr),
               std::make_shared<ec::CoilExcitationCurrent>(constant(1.0), constant(0.0))));
    c.start(1);
    EXPECT_EQ(c.coils->getCoilHatVar().getGridFunction().Normlinf(), 0.0);
}

TEST(CoilHarmonicHeat, TheWindingAddsItsCopperLossBeyondTheModelsOwnTerm) {
    struct Case {
        double fill;
        double sigma;
    };
    cplx const I(2.0, 1.0);
    for (Case const k : {Case{1.0, copperSigma}, Case{0.5, copperSigma}, Case{0.25, copperSigma},
                         Case{0.5, 0.0009}, Case{0.5, 0.001}}) {
        HarmonicCase c(coaxMesh(0.002), 50.0, {{1, k.sigma, false}, {2, 0.0, false}}, {1, 2, 3, 4}, 1);
        c.model->getSolver().setDirectSolver(true);
        auto coil = HarmonicCase::openCoil(
            "w", 1, 1, 2,
            std::make_shared<ec::CoilTypeStranded>(
                4, std::make_shared<ec::StrandedWireSpecificationFillRatio>(k.fill)),
            std::make_shared<ec::CoilExcitationCurrent>(constant(I.real()), constant(I.imag())));
        c.coils->addCoilSpecification(coil);
        c.start(1);
        c.run();
        auto const extra = c.coils->getOhmicHeatingContribution(*c.model);
        ASSERT_TRUE(extra);
        auto const own = thm::CffOhmicHeatingComplex(*c.model).getEngine();
        CffCoilElectricCurrentDensityEngine const re(*c.coils, *coil, false), im(*c.coils, *coil, true);
        fem::Mesh& m = *c.simulation->getMesh()->getParMesh();
        int checked = 0;
        for (int e : MeshIteratorCell(m, coil->getMarker())) {
            if (e % 7 != 0) continue;
            fem::ElementTransformation* T = m.GetElementTransformation(e);
            fem::IntegrationPoint const& ip = fem::Geometries.GetCenter(m.GetElementGeometry(e));
            T->SetIntPoint(&ip);
            fem::Vector jr(3), ji(3);
            const_cast<CffCoilElectricCurrentDensityEngine&>(re).Eval(jr, *T, ip);
            const_cast<CffCoilElectricCurrentDensityEngine&>(im).Eval(ji, *T, ip);
            double const J2 = jr * jr + ji * ji;
            double const value = evalAt(*extra, *T, ip);
            double const total = evalAt(*own, *T, ip);
            if (k.sigma < 0.001) {
                EXPECT_EQ(value, 0.0);
                EXPECT_EQ(total, 0.0);
            } else {
                // ½(1/f − 1)|J|²/σ, computed from σ itself.
                EXPECT_NEAR(value, 0.5 * (1.0 / k.fill - 1.0) * J2 / k.sigma, 1e-12 * J2 / k.sigma);
                // The model's own term ½|J|²/σ plus the winding's share: ½|J|²/(fσ) in all.
                EXPECT_NEAR(total, 0.5 * J2 / (k.fill * k.sigma), 1e-9 * J2 / (k.fill * k.sigma));
                if (k.fill == 0.5) {
                    EXPECT_NEAR(value, total - value, 1e-9 * total);
                }
                if (k.fill == 1.0) {
                    EXPECT_EQ(value, 0.0);
                }
            }
            ++checked;
        }
        EXPECT_GT(checked, 0);
    }
}

// A winding's Joule heat handed to the thermal model, in the time domain and at one frequency: a stranded
// bar of N turns, section S, length ℓ and fill ratio f carries I (or the phasor I), so it dissipates
// P = I²R (P = ½|I|²R) with R = N²ℓ/(fσS), uniformly. The heat source the thermal model receives is the
// magnetic model's "Ohmic Heating" with the winding's share, its integral is P, and the thermally insulated
// bar warms by P·t/(ρc·V) everywhere after the steps of a run.
TEST(CoilHeatToThermal, AnInsulatedWindingWarmsByItsCopperLossOverTheSteps) {
    double const sigma = copperSigma, fill = 0.5, length = 0.1, section = 1e-4, volume = length * section;
    int const turns = 20;
    double const rho = 8960.0, cp = 385.0, k = 400.0, step = 1000.0;
    int const steps = 2;
    double const R = turns * turns * length / (fill * sigma * section);
    for (bool const harmonic : {false, true}) {
        SCOPED_TRACE(harmonic ? "at one frequency" : "in the time domain");
        std::string const path = mesh("bar_box.geo", "-order 1");
        std::unique_ptr<CoilCase> transient;
        std::unique_ptr<HarmonicCase> phasor;
        std::shared_ptr<ec::ExcitationCoilModel> coils;
        std::shared_ptr<Simulation> simulation;
        if (harmonic) {
            phasor = std::make_unique<HarmonicCase>(
                path, 50.0, std::vector<HarmonicCase::Region>{{1, sigma, false}, {2, 0.0, false}},
                std::initializer_list<int>{1, 2, 3}, 1);
            coils = phasor->coils;
            simulation = phasor->simulation;
        } else {
            transient = std::make_unique<CoilCase>(path, 1, sigma, std::initializer_list<int>{1, 2, 3});
            coils = transient->coils;
            simulation = transient->simulation;
        }
        cplx const I = harmonic ? cplx(2.0, 1.0) : cplx(2.0, 0.0);
        coils->addCoilSpecification(HarmonicCase::openCoil(
            "w", 1, 1, 2,
            std::make_shared<ec::CoilTypeStranded>(
                turns, std::make_shared<ec::StrandedWireSpecificationFillRatio>(fill)),
            harmonic ? std::make_shared<ec::CoilExcitationCurrent>(constant(I.real()), constant(I.imag()))
                     : std::make_shared<ec::CoilExcitationCurrent>(constant(I.real()))));
        // The air around the bar holds next to no heat and conducts next to none: the bar is insulated.
        auto thermal =
            std::make_shared<ostrel::Models::Thermal::SolidTemperatureModel>(Marker(Where::Volume, true), 1);
        thermal->addMaterial(thermaltest::material(k, cp, rho, Marker(Where::Volume, {1}), "copper"));
        thermal->addMaterial(thermaltest::material(1e-9, 1.0, 1e-3, Marker(Where::Volume, {2}), "air"));
        thermal->getInitialCondition().setConstant(300.0);
        auto& manager = *simulation->getModelManager();
        quiet([&] {
            manager.addModel(harmonic ? std::static_pointer_cast<ModelTrait>(phasor->model)
                                      : std::static_pointer_cast<ModelTrait>(transient->magnetic));
            manager.addModel(coils);
            manager.addModel(thermal);
            simulation->setRunner(std::make_shared<UnsteadyRunner>(steps * step, step, 2));
            simulation->initialize();
            simulation->run();
        });
        double const power = (harmonic ? 0.5 : 1.0) * std::norm(I) * R;

        // The heat source handed over is "Ohmic Heating" with the winding's share, uniform P/V.
        auto const handed = manager.getCouplingRegistry().getAll<ostrel::Coupling::VolumetricHeatSource>();
        ASSERT_EQ(handed.size(), 1u);
        auto const own = simulation->getCoefficientManager()->getCffScalar("Ohmic Heating")->getEngine();
        fem::Mesh& m = *simulation->getMesh()->getParMesh();
        int checked = 0;
        for (int e = 0; e < m.GetNE(); e += 5) {
            if (m.GetAttribute(e) != 1) continue;
            fem::ElementTransformation* T = m.GetElementTransformation(e);
            fem::IntegrationPoint ip;
            ip.Set3(0.1 + 0.01 * (e % 7), 0.2, 0.15 + 0.01 * (e % 3));
            T->SetIntPoint(&ip);
            double const q = evalAt(*handed.front(), *T, ip);
            EXPECT_EQ(q, evalAt(*own, *T, ip)) << e;
            EXPECT_NEAR(q, power / volume, 1e-8 * power / volume) << e;
            ++checked;
        }
        EXPECT_GT(checked, 0);
        Value const total = VolumeIntegralReport("P", Marker(Where::Volume, {1}), "Ohmic Heating").evaluate();
        EXPECT_NEAR(total.Scalar(), power, 1e-8 * power);

        // Insulated, the bar warms uniformly by P·t/(ρc·V): at every vertex of the bar.
        double const rise = power * steps * step / (rho * cp * volume);
        fem::GridFunction const& temperature = thermal->getTemperature().getGridFunction();
        int vertices = 0;
        for (int e = 0; e < m.GetNE(); ++e) {
            if (m.GetAttribute(e) != 1) continue;
            fem::Array<int> dofs;
            temperature.FESpace()->GetElementDofs(e, dofs);
            for (int d : dofs) {
                ASSERT_NEAR(temperature(d) - 300.0, rise, 1e-6 * rise) << d;
                ++vertices;
            }
        }
        EXPECT_GT(vertices, 0);
        quiet([&] { thermal.reset(); });
    }
}

} // namespace coil_hat_and_heat_test

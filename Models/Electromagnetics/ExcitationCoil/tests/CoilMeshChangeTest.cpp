// Coils across mesh changes: every magnetic path (time-harmonic and transient, A and T-Omega) with a stranded
// and a solid coil is solved, the mesh refined (uniformly, by the error estimate or along a plane), and
// solved again; the flux linkage and the Joule heat then equal those of a fresh simulation loaded with the
// refined mesh. A refinement right after initialisation (before any solve) gives the same numbers.
//
// The transient paths run two time steps. Restarted (reset after the refinement, run again from t = 0) they
// equal a fresh run of two steps on the refined mesh. Continued (one step, refinement, one more step) they
// equal a fresh run on the refined mesh whose second step starts from the first step's field of the coarse
// mesh, carried over edge by edge (a first-order edge field on nested meshes is carried exactly). In T-Omega
// a solid coil is refused, so its conducting case is a stranded ring above a copper block; there the estimate
// marks nothing (it needs A), and the local refinement is along a plane.
#include "Models/Electromagnetics/ExcitationCoil/tests/HarmonicCoilSupport.hpp"

#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Base/Types/Value.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilReports.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticRefinement.hpp"
#include "Models/Refinement/RefinementModel.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"

#include <fstream>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

namespace coil_mesh_change_test {

using namespace coiltest;
using ostrel::Electromagnetics::Common::Formulation;
using ostrel::Models::Refinement::RefinementModel;

enum class Change { Uniform, Estimate, Plane, UniformAfterInitialize };
/// How a transient path meets the refinement: a steady solve (magnetostatic), two steps then a refinement
/// and a restart from t = 0, or one step, the refinement, and one more step.
enum class Run { Steady, Restart, Continue };
/// The coil: stranded, solid (source-driven in time, circuit-driven at one frequency), solid driven by its
/// circuit in time, or stranded above a copper block (T-Omega's conductor).
enum class Coil { Stranded, Solid, SolidCircuit, StrandedOverBlock };

struct Path {
    char const* name;
    bool harmonic;
    Formulation formulation;
    Coil coil;
    Change change;
    Run run = Run::Steady;
    /// At one frequency: the solver's Aitken relaxation (its factor compares successive corrections).
    bool aitken = false;
};

std::string const& barMesh() {
    static std::string const path = mesh("bar_box.geo", "-order 1 -setnumber h 0.03");
    return path;
}

std::string const& ringMesh() {
    static std::string const path = mesh("ring_full.geo", "-order 1 -setnumber hc 0.04 -setnumber hf 0.35");
    return path;
}

/// The ring (volume 1) above a copper block (volume 3) in air (volume 2), the box's faces 1.
std::string const& ringOverBlockMesh() {
    static std::string const path = meshtest::gmshMeshOf(
        meshtest::repositoryRoot() / "Models" / "Electromagnetics" / "TimeDomainMagnetic" / "tests" / "data" /
            "ring_coil.geo",
        "-order 1 -setnumber L 0.3 -setnumber h 0.04 -setnumber g 0.5 -setnumber H 0.15 -setnumber c 0.05 "
        "-setnumber d 0.06");
    return path;
}

std::string const& meshOf(Path const& path) {
    if (path.formulation == Formulation::A) return barMesh();
    return path.coil == Coil::StrandedOverBlock ? ringOverBlockMesh() : ringMesh();
}

/// A simulation of one magnetic model (the bar coil in A, the closed ring in T-Omega), its coil model and a
/// refinement model, under a steady runner.
struct CoilSetup {
    CoilSetup(Path const& path, std::string const& meshPath) {
        quiet([&] {
            simulation = Simulation::New("coil", meshPath, false, Verbosity::WARNING, MeshOrdering::NONE);
        });
        bool const bar = path.formulation == Formulation::A;
        bool const solid = path.coil == Coil::Solid || path.coil == Coil::SolidCircuit;
        bool const block = path.coil == Coil::StrandedOverBlock;
        Marker const walls = bar ? Marker(Where::Boundary, {1, 2, 3}) : Marker(Where::Boundary, {1});
        // Attribute, conductivity, eddy currents: the winding's region conducts (its heat needs a
        // resistance); only a solid coil and the block carry eddy currents.
        std::vector<std::tuple<int, double, bool>> regions{{1, copperSigma, solid}, {2, 0.0, false}};
        if (block) regions.emplace_back(3, copperSigma, true);
        if (path.harmonic) {
            harmonic = std::make_shared<thm::TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 1,
                                                                        path.formulation);
            for (auto [attribute, conductivity, eddy] : regions) {
                std::shared_ptr<thm::ComplexElectricConductivityPropertyTrait> law;
                if (conductivity > 0.0)
                    law = std::make_shared<thm::ElectricConductivityPropertyMethodConstant>(conductivity);
                else
                    law = std::make_shared<thm::ElectricConductivityPropertyMethodInsulating>();
                harmonic->addMaterial(std::make_shared<thm::TimeHarmonicMagneticGeneralMaterial>(
                    "region " + std::to_string(attribute), Marker(Where::Volume, {attribute}),
                    std::make_shared<thm::MagneticPermeabilityPropertyMethodConstant>(1.0), std::move(law),
                    eddy));
            }
            harmonic->addCondition(
                std::make_shared<thm::TangentialMagneticFluxBoundaryCondition>("walls", walls));
            harmonic->getSolver().setRelativeTolerance(1e-12);
            if (path.aitken) harmonic->getSolver().setRelaxationType(thm::RelaxationType::Aitken);
            harmonic->getRefinement().setMarkingFraction(0.5);
        } else {
            transient = std::make_shared<tdm::TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false,
                                                                       true, path.formulation);
            for (auto [attribute, conductivity, eddy] : regions)
                transient->addMaterial(
                    material(attribute == 2 ? "air" : "conductor " + std::to_string(attribute), attribute,
                             eddy ? conductivity : 0.0));
            transient->addCondition(
                std::make_shared<tdm::TangentialMagneticFluxBoundaryCondition>("walls", walls));
            transient->getSolver().setRelativeTolerance(1e-12);
            transient->getRefinement().setMarkingFraction(0.5);
        }
        coils = std::make_shared<ec::ExcitationCoilModel>();
        std::shared_ptr<ec::CoilType> type;
        if (solid)
            type = std::make_shared<ec::CoilTypeSolid>(path.harmonic || path.coil == Coil::SolidCircuit
                                                           ? ec::CoilTypeSolid::DriveMethod::Circuit
                                                           : ec::CoilTypeSolid::DriveMethod::Source);
        else
            type = std::make_shared<ec::CoilTypeStranded>(10, nullptr);
        std::shared_ptr<ec::CoilTopology> topology;
        if (bar)
            topology = std::make_shared<ec::CoilTopologyOpen>(Marker(Where::Boundary, {1}),
                                                              Marker(Where::Boundary, {2}));
        else
            topology = std::make_shared<ec::CoilTopologyClosed>(0.06, 0.0, 0.0, 0.0, 1.0, 0.0);
        auto& manager = *simulation->getModelManager();
        refinement = std::make_shared<RefinementModel>();
        manager.addModel(refinement);
        if (harmonic)
            manager.addModel(harmonic);
        else
            manager.addModel(transient);
        manager.addModel(coils);
        // Two steps of 1 ms: the solid coil's and the block's eddy currents decay over several.
        if (path.run == Run::Steady) {
            simulation->setRunner(std::make_shared<SteadyRunner>(1));
        } else {
            runner = std::make_shared<UnsteadyRunner>(2e-3, 1e-3, 1);
            simulation->setRunner(runner);
        }
        coils->addCoilSpecification(std::make_shared<ec::CoilSpecification>(
            "coil", Marker(Where::Volume, {1}), std::move(topology), std::move(type),
            std::make_shared<ec::CoilExcitationCurrent>(constant(2.0))));
    }
    ~CoilSetup() {
        quiet([&] {
            refinement.reset();
            coils.reset();
            harmonic.reset();
            transient.reset();
            runner.reset();
            simulation.reset();
        });
    }

    void change(Change kind) {
        quiet([&] {
            switch (kind) {
            case Change::Uniform:
            case Change::UniformAfterInitialize:
                refinement->uniformRefinement();
                break;
            case Change::Estimate:
                refinement->refineMesh(std::nullopt);
                break;
            case Change::Plane:
                refinement->refineAlongInterface(std::make_shared<CffExpressionScalar>("{Position}.X - 0.01"),
                                                 2, 1);
                break;
            }
        });
    }
    void run() {
        quiet([&] { simulation->run(); });
    }
    void advance(std::uint32_t steps) {
        quiet([&] { runner->advance(steps); });
    }
    void restart() {
        quiet([&] { simulation->reset(); });
    }

    /// The first-order edge field A by edge: (lower vertex, higher vertex) → its degree of freedom, the
    /// tangential integral along the edge from the lower vertex to the higher. Two meshes with the same
    /// vertices numbered alike give each edge the same value.
    std::map<std::pair<int, int>, double> potentialByEdge() const {
        fem::GridFunction const& a = transient->getMagneticVectorPotential().getGridFunction();
        fem::FiniteElementSpace const& space = *a.FESpace();
        fem::Mesh const& m = *space.GetMesh();
        std::map<std::pair<int, int>, double> byEdge;
        fem::Array<int> vertices, dofs;
        for (int e = 0; e < m.GetNEdges(); ++e) {
            m.GetEdgeVertices(e, vertices);
            space.GetEdgeDofs(e, dofs);
            EXPECT_EQ(dofs.Size(), 1);
            double const value = a(dofs[0]);
            if (vertices[0] < vertices[1])
                byEdge[{vertices[0], vertices[1]}] = value;
            else
                byEdge[{vertices[1], vertices[0]}] = -value;
        }
        return byEdge;
    }
    void setPotentialByEdge(std::map<std::pair<int, int>, double> const& byEdge) {
        fem::GridFunction& a = transient->getMagneticVectorPotential().getGridFunction();
        fem::FiniteElementSpace const& space = *a.FESpace();
        fem::Mesh const& m = *space.GetMesh();
        ASSERT_EQ(static_cast<int>(byEdge.size()), m.GetNEdges());
        fem::Array<int> vertices, dofs;
        for (int e = 0; e < m.GetNEdges(); ++e) {
            m.GetEdgeVertices(e, vertices);
            space.GetEdgeDofs(e, dofs);
            bool const ascending = vertices[0] < vertices[1];
            auto const found = byEdge.find(ascending ? std::pair{vertices[0], vertices[1]}
                                                     : std::pair{vertices[1], vertices[0]});
            ASSERT_NE(found, byEdge.end()) << e;
            a(dofs[0]) = ascending ? found->second : -found->second;
        }
    }

    /// The coil's flux linkage (its real part at one frequency, where the imaginary part is tested too).
    std::complex<double> linkage() const {
        Value const value = ec::MagneticFluxLinkageReport("psi", 0).evaluate();
        return harmonic ? value.Complex() : std::complex<double>(value.Scalar(), 0.0);
    }
    /// What the run found: the coil's flux linkage in the A formulation; in T-Omega (no vector potential)
    /// ∫|B|² in time and ∫|∇Ω|² (both parts) at one frequency.
    std::complex<double> measure() const {
        Formulation const formulation = harmonic ? harmonic->getFormulation() : transient->getFormulation();
        if (formulation == Formulation::A) return linkage();
        std::shared_ptr<fem::VectorCoefficient const> B;
        if (transient)
            B = simulation->getCoefficientManager()->getCffVector("Magnetic Flux Density")->getEngine();
        fem::Mesh& m = *simulation->getMesh()->getParMesh();
        double sum = 0.0;
        fem::Vector v(3);
        for (int e = 0; e < m.GetNE(); ++e) {
            fem::ElementTransformation* T = m.GetElementTransformation(e);
            fem::IntegrationRule const& rule = fem::IntRules.Get(m.GetElementGeometry(e), 2);
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                T->SetIntPoint(&rule.IntPoint(q));
                double const w = rule.IntPoint(q).weight * T->Weight();
                if (B) {
                    const_cast<fem::VectorCoefficient&>(*B).Eval(v, *T, rule.IntPoint(q));
                    sum += w * (v * v);
                    continue;
                }
                for (GfVariable const* omega : {harmonic->getMagneticScalarPotentialReal(),
                                                harmonic->getMagneticScalarPotentialImag()}) {
                    omega->getGridFunction().GetGradient(*T, v);
                    sum += w * (v * v);
                }
            }
        }
        return {sum, 0.0};
    }
    /// The Joule heat of the whole domain: the magnetic model's "Ohmic Heating" integrated.
    double loss() const {
        auto const heat = simulation->getCoefficientManager()->getCffScalar("Ohmic Heating")->getEngine();
        fem::Mesh& m = *simulation->getMesh()->getParMesh();
        double sum = 0.0;
        for (int e = 0; e < m.GetNE(); ++e) {
            fem::ElementTransformation* T = m.GetElementTransformation(e);
            fem::IntegrationRule const& rule = fem::IntRules.Get(m.GetElementGeometry(e), 4);
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                T->SetIntPoint(&rule.IntPoint(q));
                sum += rule.IntPoint(q).weight * T->Weight() *
                       const_cast<fem::Coefficient&>(*heat).Eval(*T, rule.IntPoint(q));
            }
        }
        return sum;
    }
    int cells() const { return simulation->getMesh()->getParMesh()->GetNE(); }

    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<thm::TimeHarmonicMagneticModel> harmonic;
    std::shared_ptr<tdm::TimeDomainMagneticModel> transient;
    std::shared_ptr<ec::ExcitationCoilModel> coils;
    std::shared_ptr<RefinementModel> refinement;
    std::shared_ptr<UnsteadyRunner> runner;
};

class CoilMeshChange : public testing::TestWithParam<Path> {};

TEST_P(CoilMeshChange, TheRefinedRunEqualsAFreshRunOnTheRefinedMesh) {
    Path const& path = GetParam();
    meshtest::ScratchDir dir;
    std::string refinedPath;
    std::complex<double> psi;
    double loss = 0.0;
    // Continued with eddy currents: the first step's field, carried to the refined mesh.
    bool const history = path.run == Run::Continue && path.coil != Coil::Stranded;
    std::map<std::pair<int, int>, double> carried;
    {
        CoilSetup s(path, meshOf(path));
        int const before = s.cells();
        if (path.change == Change::UniformAfterInitialize) {
            quiet([&] { s.simulation->initialize(); });
        } else {
            if (path.run == Run::Continue)
                s.advance(1);
            else
                s.run();
            ASSERT_GT(std::abs(s.measure()), 0.0);
        }
        s.change(path.change);
        ASSERT_GT(s.cells(), before);
        if (history) carried = s.potentialByEdge();
        if (path.run == Run::Continue) {
            s.advance(1);
        } else {
            if (path.run == Run::Restart) s.restart();
            s.run(); // the finished steady runner iterates again on the changed mesh
        }
        psi = s.measure();
        loss = s.loss();
        refinedPath = meshtest::save(*s.simulation->getMesh()->getParMesh(), dir, "refined.mesh");
    }
    CoilSetup fresh(path, refinedPath);
    if (history) {
        fresh.advance(1);
        fresh.setPotentialByEdge(carried);
        fresh.advance(1);
    } else {
        fresh.run();
    }
    std::complex<double> const expected = fresh.measure();
    ASSERT_GT(std::abs(expected), 0.0);
    EXPECT_LE(std::abs(psi - expected), 1e-6 * std::abs(expected)) << psi << " vs " << expected;
    double const expectedLoss = fresh.loss();
    EXPECT_NEAR(loss, expectedLoss, 1e-6 * std::abs(expectedLoss));
    if (path.coil != Coil::Stranded || (path.harmonic && path.formulation == Formulation::A)) {
        EXPECT_GT(expectedLoss, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryMagneticPath, CoilMeshChange,
    testing::Values(
        Path{"HarmonicAStrandedUniform", true, Formulation::A, Coil::Stranded, Change::Uniform},
        Path{"HarmonicAStrandedEstimate", true, Formulation::A, Coil::Stranded, Change::Estimate},
        Path{"HarmonicAStrandedUniformAitken", true, Formulation::A, Coil::Stranded, Change::Uniform,
             Run::Steady, true},
        Path{"HarmonicASolidUniform", true, Formulation::A, Coil::Solid, Change::Uniform},
        Path{"HarmonicASolidEstimate", true, Formulation::A, Coil::Solid, Change::Estimate},
        Path{"HarmonicASolidAfterInitialize", true, Formulation::A, Coil::Solid,
             Change::UniformAfterInitialize},
        Path{"HarmonicTOmegaStrandedUniform", true, Formulation::TOmega, Coil::Stranded, Change::Uniform},
        Path{"HarmonicTOmegaStrandedPlane", true, Formulation::TOmega, Coil::Stranded, Change::Plane},
        Path{"TransientAStrandedSteadyEstimate", false, Formulation::A, Coil::Stranded, Change::Estimate},
        Path{"TransientAStrandedUniformRestart", false, Formulation::A, Coil::Stranded, Change::Uniform,
             Run::Restart},
        Path{"TransientAStrandedEstimateContinue", false, Formulation::A, Coil::Stranded, Change::Estimate,
             Run::Continue},
        Path{"TransientASolidUniformRestart", false, Formulation::A, Coil::Solid, Change::Uniform,
             Run::Restart},
        Path{"TransientASolidEstimateRestart", false, Formulation::A, Coil::Solid, Change::Estimate,
             Run::Restart},
        Path{"TransientASolidUniformContinue", false, Formulation::A, Coil::Solid, Change::Uniform,
             Run::Continue},
        Path{"TransientASolidEstimateContinue", false, Formulation::A, Coil::Solid, Change::Estimate,
             Run::Continue},
        Path{"TransientASolidCircuitEstimateRestart", false, Formulation::A, Coil::SolidCircuit,
             Change::Estimate, Run::Restart},
        Path{"TransientTOmegaStrandedSteadyUniform", false, Formulation::TOmega, Coil::Stranded,
             Change::Uniform},
        Path{"TransientTOmegaStrandedUniformRestart", false, Formulation::TOmega, Coil::Stranded,
             Change::Uniform, Run::Restart},
        Path{"TransientTOmegaStrandedPlaneContinue", false, Formulation::TOmega, Coil::Stranded,
             Change::Plane, Run::Continue},
        Path{"TransientTOmegaBlockUniformRestart", false, Formulation::TOmega, Coil::StrandedOverBlock,
             Change::Uniform, Run::Restart},
        Path{"TransientTOmegaBlockPlaneRestart", false, Formulation::TOmega, Coil::StrandedOverBlock,
             Change::Plane, Run::Restart}),
    [](testing::TestParamInfo<Path> const& info) { return std::string(info.param.name); });

} // namespace coil_mesh_change_test

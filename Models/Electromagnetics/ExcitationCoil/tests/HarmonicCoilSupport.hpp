#pragma once
// The coaxial segment of the coil tests at one frequency: a copper wire of radius a = 1 mm along z (attribute
// 1, terminals "in" = 1 and "out" = 2 on its end faces) inside a return at b = 10 mm (gap, attribute 2),
// over a length ℓ, with B held tangential on every outer face, in a time-harmonic magnetic model, and the
// coil model. The closed forms per unit length: DC resistance 1/(σπa²), inductance μ0/(2π)·(ln(b/a) + ¼),
// internal impedance κ·J0(κa)/(2πaσ·J1(κa)) with κ = (1 − i)/δ.
#include "Models/Electromagnetics/ExcitationCoil/tests/CoilTestSupport.hpp"

#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticGeneralMaterial.hpp"

#include <complex>
#include <vector>

namespace coiltest {

namespace thm = ostrel::Electromagnetics::TimeHarmonicMagnetic;
using cplx = std::complex<double>;

inline constexpr double coaxA = 0.001, coaxB = 0.01, copperSigma = 5.8e7, twoPi = 6.283185307179586;

/// The coaxial mesh of length ℓ, second-order geometry.
inline std::string coaxMesh(double length) {
    return meshtest::gmshMeshOf(meshtest::repositoryRoot() / "examples" / "meshes" / "coil_coax.geo",
                                fmt::format("-order 2 -setnumber len {}", length));
}

/// The Bessel function J_n (n = 0, 1) of a complex argument by its power series.
inline cplx besselJ(int order, cplx z) {
    cplx term = order == 0 ? cplx(1.0) : z / 2.0;
    cplx sum = term;
    for (int k = 1; k < 80; ++k) {
        term *= -(z * z / 4.0) / (static_cast<double>(k) * static_cast<double>(k + order));
        sum += term;
    }
    return sum;
}

inline double coaxInductancePerLength() {
    return ostrel::Electromagnetics::mu0 / twoPi * (std::log(coaxB / coaxA) + 0.25);
}

/// A simulation of one time-harmonic magnetic model (regions of given conductivity, with or without eddy
/// currents; permeability μ0) with B held tangential on the given boundary attributes, and a coil model.
struct HarmonicCase {
    struct Region {
        int attribute;
        double sigma;
        bool eddyCurrents;
        /// The conductivity law when given (sigma then unused).
        std::shared_ptr<thm::ComplexElectricConductivityPropertyTrait> law = nullptr;
    };
    HarmonicCase(std::string const& path, double frequency, std::vector<Region> const& regions,
                 std::initializer_list<int> walls, int order)
        : frequency(frequency) {
        quiet([&] {
            simulation = Simulation::New("harmonic", path, false, Verbosity::WARNING, MeshOrdering::NONE);
        });
        model = std::make_shared<thm::TimeHarmonicMagneticModel>(frequency, Marker(Where::Volume, true),
                                                                 order, thm::Formulation::A);
        for (Region const& region : regions) {
            std::shared_ptr<thm::ComplexElectricConductivityPropertyTrait> sigma = region.law;
            if (!sigma && region.sigma > 0.0)
                sigma = std::make_shared<thm::ElectricConductivityPropertyMethodConstant>(region.sigma);
            else if (!sigma)
                sigma = std::make_shared<thm::ElectricConductivityPropertyMethodInsulating>();
            model->addMaterial(std::make_shared<thm::TimeHarmonicMagneticGeneralMaterial>(
                "region " + std::to_string(region.attribute), Marker(Where::Volume, {region.attribute}),
                std::make_shared<thm::MagneticPermeabilityPropertyMethodConstant>(1.0), std::move(sigma),
                region.eddyCurrents));
        }
        model->addCondition(std::make_shared<thm::TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, walls)));
        model->getSolver().setRelativeTolerance(1e-12);
        coils = std::make_shared<ec::ExcitationCoilModel>();
    }
    ~HarmonicCase() {
        quiet([&] {
            coils.reset();
            model.reset();
            simulation.reset();
        });
    }
    /// An open coil on a volume attribute between two terminal attributes.
    static std::shared_ptr<ec::CoilSpecification> openCoil(std::string name, int volume, int in, int out,
                                                           std::shared_ptr<ec::CoilType> type,
                                                           std::shared_ptr<ec::CoilExcitation> excitation) {
        return std::make_shared<ec::CoilSpecification>(
            std::move(name), Marker(Where::Volume, {volume}),
            std::make_shared<ec::CoilTopologyOpen>(Marker(Where::Boundary, {in}),
                                                   Marker(Where::Boundary, {out})),
            std::move(type), std::move(excitation));
    }
    /// Adds the models (the coil specifications must have been added to `coils`) and initialises.
    void start(std::uint32_t iterations) {
        auto& manager = *simulation->getModelManager();
        manager.addModel(model);
        manager.addModel(coils);
        simulation->setRunner(std::make_shared<SteadyRunner>(iterations));
        quiet([&] { simulation->initialize(); });
    }
    void run() {
        quiet([&] { simulation->run(); });
    }
    double omega() const { return twoPi * frequency; }

    double frequency;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<thm::TimeHarmonicMagneticModel> model;
    std::shared_ptr<ec::ExcitationCoilModel> coils;
};

/// The coaxial segment: the wire (attribute 1, copper) and the gap (2), walls on every outer face.
struct HarmonicCoax : HarmonicCase {
    HarmonicCoax(double length, double frequency, bool wireEddyCurrents, int order = 2)
        : HarmonicCase(coaxMesh(length), frequency, {{1, copperSigma, wireEddyCurrents}, {2, 0.0, false}},
                       {1, 2, 3, 4}, order),
          length(length) {}
    /// The wire as an open coil of the given type and excitation.
    std::shared_ptr<ec::CoilSpecification> wire(std::shared_ptr<ec::CoilType> type,
                                                std::shared_ptr<ec::CoilExcitation> excitation,
                                                std::string name = "c1") const {
        return openCoil(std::move(name), 1, 1, 2, std::move(type), std::move(excitation));
    }
    double resistance() const { return length / (copperSigma * std::acos(-1.0) * coaxA * coaxA); }

    double length;
};

} // namespace coiltest

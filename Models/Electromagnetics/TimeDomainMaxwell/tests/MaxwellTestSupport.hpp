#pragma once
// Fixtures of the time-domain Maxwell tests: a simulation on a box of hexahedra, vector fields given by
// functions of the point, the model with vacuum and PEC walls, and L2 errors against analytic fields.
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ElectromagneticState.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellGeneralMaterial.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

namespace maxwelltest {

using namespace ostrel::Electromagnetics::TimeDomainMaxwell;
using Field = std::function<void(fem::Vector const& x, double t, double* v)>;

inline double const c0 = 1.0 / std::sqrt(vacuumPermittivity * vacuumPermeability);

/// The message of the exception f throws ("" when none).
template <class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "";
}

/// A vector coefficient function given by a function of the point and the simulation time.
class FunctionField : public CffVectorVariableTrait {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        explicit CffEngine(Field f) : VectorEngine(3), f(std::move(f)) {}
        void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
            fem::Vector x(3);
            T.Transform(ip, x);
            Simulation* s = Simulation::getInstance();
            auto const* r = s ? dynamic_cast<UnsteadyRunner const*>(s->getRunner()) : nullptr;
            double const t = r ? r->getTime() : 0.0;
            f(x, t, V.GetData());
        }

    private:
        Field f;
    };
    explicit FunctionField(Field f) : f(std::move(f)) {}
    std::string_view getName() const override { return "test field"; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override {
        return std::make_shared<CffEngine>(f);
    }

private:
    Field f;
};

inline std::shared_ptr<TimeDomainMaxwellGeneralMaterial>
material(std::string const& name, Marker const& marker, double epsR = 1.0, double sigma = 0.0) {
    return std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        name, marker, std::make_shared<ElectricPermittivityMethodLinearIsotropic>(epsR),
        std::make_shared<ElectricConductivityMethodLinearIsotropic>(sigma));
}

/// A simulation on the box [0, sx]×[0, sy]×[0, sz] of nx×ny×nz hexahedra with one model (not yet added).
struct BoxCase {
    BoxCase(int nx, int ny, int nz, double sx, double sy, double sz, int order,
            TimeSteppingScheme scheme = TimeSteppingScheme::RK4) {
        testing::internal::CaptureStdout();
        simulation = Simulation::New(
            "maxwell", meshtest::save(meshtest::box(nx, ny, nz, false, sx, sy, sz), dir, "box.mesh"), false,
            Verbosity::WARNING, MeshOrdering::NONE);
        testing::internal::GetCapturedStdout();
        model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), order, scheme);
    }
    ~BoxCase() {
        testing::internal::CaptureStdout();
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    void pecWalls(std::vector<int> attributes = {1, 2, 3, 4, 5, 6}) {
        model->addCondition(std::make_shared<PerfectElectricConductorCondition>(
            "walls", Marker(Where::Boundary, attributes)));
    }
    /// Adds the model under an unsteady runner and initialises the simulation.
    std::shared_ptr<UnsteadyRunner> start(double total, double step) {
        auto runner = std::make_shared<UnsteadyRunner>(total, step, 1);
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(runner);
        testing::internal::CaptureStdout();
        simulation->initialize();
        testing::internal::GetCapturedStdout();
        return runner;
    }
    std::string run(double total, double step) {
        auto runner = std::make_shared<UnsteadyRunner>(total, step, 1);
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(runner);
        testing::internal::CaptureStdout();
        simulation->run();
        return testing::internal::GetCapturedStdout();
    }
    fem::Mesh& mesh() { return *simulation->getMesh()->getParMesh(); }

    /// ‖F_h − F‖_L2 over the mesh for E (first = 0) or H (first = 3) against f at time t.
    double l2Error(int first, Field const& f, double t) const {
        double sum = 0.0;
        auto& fields = model->getFields();
        for (int k = 0; k < 3; ++k) {
            fem::FunctionCoefficient exact([&](fem::Vector const& x) {
                double v[3];
                f(x, t, v);
                return v[k];
            });
            double const e = (first == 0 ? fields.electric(k) : fields.magnetic(k)).ComputeL2Error(exact);
            sum += e * e;
        }
        return std::sqrt(sum);
    }

    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMaxwellModel> model;
};

/// The unit box of 4×2×2 hexahedra, attribute 1 for x < 0.5 and 2 beyond; the interior faces x = 0.5
/// and x = 0.25 carry boundary attributes 7 (a sheet) and 8.
inline fem::Mesh sheetBox(int nx = 4, int ny = 2, int nz = 2) {
    fem::Mesh m = meshtest::box(nx, ny, nz);
    for (int e = 0; e < m.GetNE(); ++e) {
        fem::Vector centre(3);
        m.GetElementTransformation(e)->Transform(fem::Geometries.GetCenter(fem::Geometry::CUBE), centre);
        m.SetAttribute(e, centre(0) < 0.5 ? 1 : 2);
    }
    for (int f = 0; f < m.GetNumFaces(); ++f) {
        if (!m.GetFaceInformation(f).IsInterior()) continue;
        fem::Vector centre(3);
        fem::IsoparametricTransformation T;
        m.GetFaceTransformation(f, &T);
        T.Transform(fem::Geometries.GetCenter(fem::Geometry::SQUARE), centre);
        int const attribute =
            std::abs(centre(0) - 0.5) < 1e-12 ? 7 : (std::abs(centre(0) - 0.25) < 1e-12 ? 8 : 0);
        if (!attribute) continue;
        fem::Array<int> v;
        m.GetFaceVertices(f, v);
        m.AddBdrQuad(v.GetData(), attribute);
    }
    m.FinalizeTopology(false);
    m.Finalize(false, true);
    m.SetAttributes();
    return m;
}

/// A simulation on a saved mesh with one model of the given order (added by start), set up and torn down
/// quietly; start adds the model under an unsteady runner and initialises, its output in `log`.
struct MeshCase {
    MeshCase(fem::Mesh const& mesh, int order, bool block = false, Verbosity verbosity = Verbosity::WARNING) {
        testing::internal::CaptureStdout();
        simulation = Simulation::New("maxwell", meshtest::save(mesh, dir, "case.mesh"), false, verbosity,
                                     MeshOrdering::NONE);
        testing::internal::GetCapturedStdout();
        model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), order,
                                                         TimeSteppingScheme::RK4);
        model->forceBlockPath(block);
    }
    ~MeshCase() {
        testing::internal::CaptureStdout();
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    void start(double total = 1e-9, double step = 1e-10) {
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<UnsteadyRunner>(total, step, 1));
        testing::internal::CaptureStdout();
        try {
            simulation->initialize();
        } catch (...) {
            log = testing::internal::GetCapturedStdout();
            throw;
        }
        log = testing::internal::GetCapturedStdout();
    }
    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMaxwellModel> model;
    std::string log;
};

/// The discrete energy ½(E, εE) + ½(H, μH) of the model's state (vacuum).
inline double energy(TimeDomainMaxwellModel const& model) {
    auto& fields = model.getFields();
    double w = 0.0;
    for (int k = 0; k < 3; ++k) {
        fem::ConstantCoefficient eps(vacuumPermittivity), mu(vacuumPermeability);
        fem::GridFunction const& e = fields.electric(k);
        fem::GridFunction const& h = fields.magnetic(k);
        fem::ConstantCoefficient zero(0.0);
        double const ne = e.ComputeL2Error(zero), nh = h.ComputeL2Error(zero);
        w += 0.5 * vacuumPermittivity * ne * ne + 0.5 * vacuumPermeability * nh * nh;
    }
    return w;
}

} // namespace maxwelltest

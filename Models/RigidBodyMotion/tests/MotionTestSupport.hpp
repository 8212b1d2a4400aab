#pragma once
// Fixtures of the rigid-body motion tests: the cylinder and clocked rotors of tests/data, simulations holding
// a mesh and an unsteady runner, a report returning a chosen value, and node and volume snapshots.
#include "Core/Analysis/ReportManager.hpp"
#include "Core/Analysis/ReportTrait.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include "Base/Types/Value.hpp"
#include "Fem/fem/gridfunc.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace motiontest {

using namespace ostrel::Models::RigidBodyMotion;

/// The rotor cylinder (R = 0.1 about z, attribute 1) of hexahedra or tetrahedra.
inline std::string rotorMesh(bool hexahedra, int n = 4) {
    return meshtest::gmshMeshOf(
        meshtest::repositoryRoot() / "Models" / "RigidBodyMotion" / "tests" / "data" / "cylinder_rotor.geo",
        "-setnumber hex " + std::to_string(hexahedra ? 1 : 0) + " -setnumber n " + std::to_string(n));
}

/// The clocked rotor: r = 0.4 about z, z in [0, 0.3], inside the box [-1, 1]² (rotor volume 1, stator 2),
/// the wall carried twice as boundaries 7 (rotor side) and 8 (stator side) with n vertices per rim.
inline std::string clockedRotorMesh(int n = 24) {
    return meshtest::gmshMeshOf(meshtest::repositoryRoot() / "Models" / "RigidBodyMotion" / "tests" / "data" /
                                    "clocked_rotor.geo",
                                "-setnumber n " + std::to_string(n));
}

/// The message of what f throws, or "(no error)".
template <class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "(no error)";
}

inline Marker volume(std::initializer_list<int> attributes) {
    return Marker(Where::Volume, attributes);
}

/// A box of 4 × 4 × 2 hexahedra on [0, 1]² × [0, 0.5] whose middle 2 × 2 × 2 block (x, y in [0.25, 0.75])
/// has attribute 1 and the rest 2.
inline fem::Mesh bodyInBox() {
    fem::Mesh mesh = meshtest::box(4, 4, 2, false, 1.0, 1.0, 0.5);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Vector c;
        mesh.GetElementCenter(e, c);
        bool const inside = c(0) > 0.25 && c(0) < 0.75 && c(1) > 0.25 && c(1) < 0.75;
        mesh.SetAttribute(e, inside ? 1 : 2);
    }
    mesh.SetAttributes();
    return mesh;
}

/// A report whose value the test chooses.
class FixedReport : public ReportTrait, public SerializableObject {
public:
    FixedReport(std::string name, std::function<Value()> value)
        : SerializableObject("test.FixedReport"), name(std::move(name)), value(std::move(value)) {}
    std::string_view getName() const override { return name; }
    Value evaluate() const override { return value(); }
    void load(Properties const&) override {}
    void save(Properties& p) const override {
        p.save("ClassName", getClassName());
        p.save("Name", name);
    }
    std::string name;
    std::function<Value()> value;
};

/// A simulation on a mesh file (or a mesh saved to a scratch folder) with an unsteady runner.
struct MotionCase {
    explicit MotionCase(std::string const& path, double total = 1.0, double step = 0.25) {
        start(path, total, step);
    }
    explicit MotionCase(fem::Mesh const& mesh, double total = 1.0, double step = 0.25) {
        start(meshtest::save(mesh, dir, "case.mesh"), total, step);
    }
    void start(std::string const& path, double total, double step) {
        testing::internal::CaptureStdout();
        simulation = Simulation::New("motion", path, false, Verbosity::WARNING, MeshOrdering::NONE);
        simulation->setRunner(std::make_shared<UnsteadyRunner>(total, step, 1));
        testing::internal::GetCapturedStdout();
    }
    ~MotionCase() {
        testing::internal::CaptureStdout();
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    void add(std::shared_ptr<RigidBodyMotionModel> m) {
        model = std::move(m);
        simulation->getModelManager()->addModel(model);
    }
    void initialize() {
        testing::internal::CaptureStdout();
        simulation->getModelManager()->initialize();
        testing::internal::GetCapturedStdout();
    }
    void run() {
        testing::internal::CaptureStdout();
        simulation->run();
        testing::internal::GetCapturedStdout();
    }
    fem::Mesh& mesh() { return *simulation->getMesh()->getParMesh(); }
    fem::Vector nodes() { return fem::Vector(*mesh().GetNodes()); }
    std::vector<double> volumes() {
        std::vector<double> v;
        for (int e = 0; e < mesh().GetNE(); ++e)
            v.push_back(mesh().GetElementVolume(e));
        return v;
    }

    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<RigidBodyMotionModel> model;
};

/// The object's saved document without its "ID" (which every save renews).
template <class T>
nlohmann::json savedWithoutId(T const& object) {
    Properties p;
    object.save(p);
    nlohmann::json j = p.getJson();
    j.erase("ID");
    return j;
}

/// Runs f with standard output captured, also when it throws.
template <class F>
void quietly(F&& f) {
    testing::internal::CaptureStdout();
    try {
        f();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    testing::internal::GetCapturedStdout();
}

} // namespace motiontest

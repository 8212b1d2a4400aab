// Mesh fields: shared values by name, fills, following refinement, and a manager that never
// outlives the simulation (or the mesh) it serves.
#include "Core/Weakforms/MeshField.hpp"

#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"

#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

class VarFlag : public MeshField {
public:
    std::string_view getName() const override { return name; }
    std::string name = "VarFlag";
};

class VarOther : public MeshField {
public:
    std::string_view getName() const override { return name; }
    std::string name = "VarOther";
};

/// A 2×2×2 hexahedral box whose elements carry attribute 1 (x < 1/2) or 2 (x > 1/2).
std::string twoRegionBox(const meshtest::ScratchDir& dir, int n = 2) {
    fem::Mesh m = meshtest::box(n, n, n);
    for (int e = 0; e < m.GetNE(); e++) {
        fem::Vector c;
        m.GetElementCenter(e, c);
        m.SetAttribute(e, c(0) < 0.5 ? 1 : 2);
    }
    m.SetAttributes();
    return meshtest::save(m, dir, "box.mesh");
}

/// A simulation holding the mesh at `path`, made quietly; a machine is there for the later ones.
struct SimulationWithMesh {
    explicit SimulationWithMesh(const std::string& path) {
        static Machine machine(false, Verbosity::DEFAULT);
        testing::internal::CaptureStdout();
        simulation = std::make_shared<Simulation>("mesh-fields");
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        testing::internal::GetCapturedStdout();
    }
    ~SimulationWithMesh() {
        testing::internal::CaptureStdout();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    std::shared_ptr<Simulation> simulation;
};

std::string runtimeErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

TEST(MeshFields, CreateSharesOneFieldPerNameAndGetSeesItsValues) {
    meshtest::ScratchDir dir;
    SimulationWithMesh sim(twoRegionBox(dir));
    Mesh& mesh = *sim.simulation->getMesh();

    VarFlag a = MeshFieldManager::create<VarFlag>(mesh, 1.5);
    ASSERT_EQ(a.gridFunction->Size(), mesh.getParMesh()->GetNE());
    for (int e = 0; e < a.gridFunction->Size(); e++)
        EXPECT_EQ((*a.gridFunction)(e), 1.5);

    VarFlag b = MeshFieldManager::create<VarFlag>(mesh, -2.0);
    EXPECT_EQ(a.gridFunction.get(), b.gridFunction.get());
    EXPECT_EQ((*a.gridFunction)(0), -2.0) << "a second create overwrites the values";

    (*a.gridFunction)(3) = 7.0;
    VarFlag c = MeshFieldManager::get<VarFlag>(mesh.getParMesh());
    EXPECT_EQ(c.gridFunction.get(), a.gridFunction.get());
    EXPECT_EQ((*c.gridFunction)(3), 7.0);

    EXPECT_EQ(runtimeErrorOf([&] { MeshFieldManager::get<VarOther>(mesh.getParMesh()); }),
              "MeshFieldManager: MeshField named \"VarOther\" not found.");
}

TEST(MeshFields, FillsWriteTheMarkedElementsOnly) {
    meshtest::ScratchDir dir;
    SimulationWithMesh sim(twoRegionBox(dir));
    Mesh& mesh = *sim.simulation->getMesh();
    const fem::Mesh& m = *mesh.getParMesh();
    VarFlag f = MeshFieldManager::create<VarFlag>(mesh, 0.0);

    fill(mesh, f, Marker(Where::Volume, {2}), 1.0);
    for (int e = 0; e < m.GetNE(); e++)
        EXPECT_EQ((*f.gridFunction)(e), m.GetAttribute(e) == 2 ? 1.0 : 0.0) << "element " << e;

    fill(mesh, f, Marker(Where::Volume, {9}), 5.0); // no element carries attribute 9
    for (int e = 0; e < m.GetNE(); e++)
        EXPECT_EQ((*f.gridFunction)(e), m.GetAttribute(e) == 2 ? 1.0 : 0.0) << "element " << e;

    fill<Stencil::Element>(mesh, f, 4.0);
    for (int e = 0; e < m.GetNE(); e++)
        EXPECT_EQ((*f.gridFunction)(e), 4.0);

    // A handle without values, or with values of another size, is refused and nothing is written.
    VarOther empty;
    EXPECT_THROW(fill<Stencil::Element>(mesh, empty, 1.0), std::invalid_argument);
    VarOther wrong;
    wrong.gridFunction = std::make_shared<fem::GridFunction>();
    wrong.gridFunction->SetSize(3);
    *wrong.gridFunction = 0.0;
    EXPECT_THROW(fill(mesh, wrong, Marker(Where::Volume, {1}), 1.0), std::invalid_argument);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ((*wrong.gridFunction)(i), 0.0);
}

// After a refinement every field holds one value per new element, each child carrying its parent's
// value — whether the change was signalled or a field is merely read afterwards.
TEST(MeshFields, FieldsFollowRefinement) {
    for (bool signalled : {true, false}) {
        SCOPED_TRACE(signalled ? "update called" : "read after refinement");
        MeshFieldManager::reset();
        meshtest::ScratchDir dir;
        SimulationWithMesh sim(twoRegionBox(dir));
        Mesh& mesh = *sim.simulation->getMesh();
        fem::Mesh& m = *mesh.getParMesh();
        VarFlag f = MeshFieldManager::create<VarFlag>(mesh, 0.0);
        VarOther g = MeshFieldManager::create<VarOther>(mesh, 3.0);
        fill(mesh, f, Marker(Where::Volume, {2}), 1.0);
        const int before = m.GetNE();

        m.UniformRefinement();
        if (signalled) MeshFieldManager::update(MeshChangeEvent::Refine, mesh);
        VarFlag f2 = MeshFieldManager::get<VarFlag>(&m);
        VarOther g2 = MeshFieldManager::get<VarOther>(&m);
        ASSERT_EQ(m.GetNE(), 8 * before);
        ASSERT_EQ(f.gridFunction->Size(), m.GetNE());
        ASSERT_EQ(g2.gridFunction->Size(), m.GetNE());
        for (int e = 0; e < m.GetNE(); e++) {
            EXPECT_EQ((*f2.gridFunction)(e), m.GetAttribute(e) == 2 ? 1.0 : 0.0) << "element " << e;
            EXPECT_EQ((*g.gridFunction)(e), 3.0) << "element " << e;
        }
        // Refined twice, signalled once at the end.
        m.UniformRefinement();
        MeshFieldManager::update(MeshChangeEvent::Refine, mesh);
        EXPECT_EQ(f.gridFunction->Size(), m.GetNE());
    }
}

// A second simulation in the same process starts without the fields of the first, whose mesh is
// gone; handles kept from the first still read their own values.
TEST(MeshFields, EachSimulationStartsWithAFreshManager) {
    meshtest::ScratchDir dir;
    VarFlag kept;
    {
        SimulationWithMesh first(twoRegionBox(dir, 2));
        kept = MeshFieldManager::create<VarFlag>(*first.simulation->getMesh(), 2.0);
    }
    ASSERT_EQ(kept.gridFunction->Size(), 8);
    EXPECT_EQ((*kept.gridFunction)(7), 2.0);

    meshtest::ScratchDir dir2;
    SimulationWithMesh second(twoRegionBox(dir2, 3));
    fem::Mesh* m = second.simulation->getMesh()->getParMesh();
    EXPECT_EQ(runtimeErrorOf([&] { MeshFieldManager::get<VarFlag>(m); }),
              "MeshFieldManager: MeshField named \"VarFlag\" not found.");
    VarFlag fresh = MeshFieldManager::create<VarFlag>(*second.simulation->getMesh(), 1.0);
    EXPECT_EQ(fresh.gridFunction->Size(), 27);
    EXPECT_EQ(MeshFieldManager::getInstance(nullptr).getMesh(), m);
}

// Asked about another mesh, the manager re-points to it: the fields then hold one value per element
// of that mesh (kept where the count agrees, zero otherwise).
TEST(MeshFields, GetRepointsTheManagerToTheMeshItIsGiven) {
    meshtest::ScratchDir dir;
    SimulationWithMesh sim(twoRegionBox(dir, 2));
    MeshFieldManager::create<VarFlag>(*sim.simulation->getMesh(), 5.0);

    fem::Mesh same = meshtest::box(2, 2, 2);
    VarFlag a = MeshFieldManager::get<VarFlag>(&same);
    EXPECT_EQ(MeshFieldManager::getInstance(nullptr).getMesh(), &same);
    ASSERT_EQ(a.gridFunction->Size(), 8);
    EXPECT_EQ((*a.gridFunction)(0), 5.0);
    EXPECT_EQ(a.gridFunction->FESpace()->GetMesh(), &same);

    fem::Mesh bigger = meshtest::box(3, 3, 3);
    VarFlag b = MeshFieldManager::get<VarFlag>(&bigger);
    ASSERT_EQ(b.gridFunction->Size(), 27);
    EXPECT_EQ((*b.gridFunction)(26), 0.0);
    EXPECT_EQ(b.gridFunction->FESpace()->GetMesh(), &bigger);

    MeshFieldManager::reset();
    EXPECT_THROW(MeshFieldManager::getInstance(nullptr), std::invalid_argument);
}

} // namespace

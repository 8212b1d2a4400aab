// The stranded coils' preparation:
//   - the conductivity-weighted Laplacian of a coil, refreshed in its pattern for new conductivities, equals
//     a fresh assembly of the general diffusion form with the coil conductivity (first and second order);
//   - every coil keeps its own potential through the preparation of the others: an open bar and a closed
//     loop prepared together have, each on its own cells, the potentials they have when prepared alone,
//     after the equilibration and after the whole preparation.
#include "Models/Electromagnetics/ExcitationCoil/tests/CoilTestSupport.hpp"

#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/MeshIteratorCell.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilPreparation.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <unordered_set>

namespace coil_preparation_test {

using namespace coiltest;
using namespace ostrel::Electromagnetics::ExcitationCoil;

using Diffusion =
    ostrel::Core::WeakForms::GeneralBilinearForm<ostrel::Core::WeakForms::detail::DiffusionIntegratorFA, 2,
                                                 false>;

/// The value of row i, column j of a matrix (0 where the pattern has no entry).
double entry(fem::SparseMatrix const& A, int i, int j) {
    int const* I = A.GetI();
    int const* J = A.GetJ();
    for (int k = I[i]; k < I[i + 1]; ++k)
        if (J[k] == j) return A.GetData()[k];
    return 0.0;
}

/// The largest |A − B| over the entries of either pattern, and the largest |B|.
std::pair<double, double> difference(fem::SparseMatrix const& A, fem::SparseMatrix const& B) {
    double largestDifference = 0.0, largest = 0.0;
    for (auto [X, Y] : {std::pair{&A, &B}, std::pair{&B, &A}})
        for (int i = 0; i < X->Height(); ++i)
            for (int k = X->GetI()[i]; k < X->GetI()[i + 1]; ++k) {
                largestDifference =
                    std::max(largestDifference, std::abs(X->GetData()[k] - entry(*Y, i, X->GetJ()[k])));
                largest = std::max(largest, std::abs(X->GetData()[k]));
            }
    return {largestDifference, largest};
}

TEST(CoilConductivityLaplacian, RefreshedValuesEqualAFreshAssemblyWithTheCoilConductivity) {
    for (int order : {1, 2}) {
        SCOPED_TRACE(order);
        CoilCase c(mesh("bar_box.geo", "-order " + std::to_string(order)), order, 0.0, {1, 2, 3});
        c.coils->addCoilSpecification(std::make_shared<CoilSpecification>(
            "bar", Marker(Where::Volume, {1}),
            std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2})),
            std::make_shared<CoilTypeStranded>(20, nullptr),
            std::make_shared<CoilExcitationCurrent>(constant(1.0))));
        c.start(std::make_shared<SteadyRunner>(1));
        fem::FiniteElementSpace& space = c.coils->getFeSpace();
        fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
        Marker const bar(Where::Volume, {1});
        auto conductivity = MeshFieldManager::get<VarCoilConductivity>(&mesh);
        StrandedCoilHelper::ConductivityLaplacian laplacian(space, bar);
        // Two sets of conductivities, spread over six decades: the second refresh replaces the first.
        for (int round : {0, 1}) {
            for (int e : MeshIteratorCell(mesh, bar))
                (*conductivity.gridFunction)(e) =
                    std::pow(10.0, -6.0 * std::fmod(0.37 * e + 0.5 * round, 1.0));
            laplacian.refresh(*conductivity.gridFunction);
            auto manager = CoilHelper::newCoilFormManager(space, false);
            manager->addForm<Diffusion>("fresh", bar, WeakFormManager::Flags::None,
                                        std::shared_ptr<fem::Coefficient const>(
                                            std::make_shared<CffCoilConductivityEngine>(*c.coils)));
            manager->getField(0).assembleAndFinalize();
            fem::SparseMatrix const& fresh = manager->getField(0).getBilinearForm().SpMat();
            fem::SparseMatrix const& refreshed = laplacian.getMatrix();
            ASSERT_EQ(refreshed.Height(), fresh.Height());
            auto const [largestDifference, largest] = difference(refreshed, fresh);
            EXPECT_GT(largest, 0.0);
            EXPECT_LE(largestDifference, 1e-14 * largest);
            // Rows exactly for the dofs of the bar's cells.
            std::unordered_set<int> const dofs = DofExtraction::getVolumeDofs(space, bar);
            for (int i = 0; i < refreshed.Height(); ++i)
                ASSERT_EQ(refreshed.RowSize(i) > 0, dofs.count(i) > 0) << "dof " << i;
        }
        // A conductivity that is not a number is refused, naming the cell.
        int const first = *MeshIteratorCell(mesh, bar).begin();
        (*conductivity.gridFunction)(first) = std::nan("");
        EXPECT_EQ(errorText([&] { laplacian.refresh(*conductivity.gridFunction); }),
                  "ConductivityLaplacian: the conductivity of cell " + std::to_string(first) + " is nan.");
    }
}

/// A cube of n³ cubes cut into tetrahedra: a stranded bar along x (attribute 1, terminals 11 at x = 0 and
/// 12 at x = 1) and a stranded square loop around the z axis above it (attribute 4) in air (2); the other
/// boundary faces 10.
std::string barAndLoopMesh(int n) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON, 1.0, 1.0, 1.0, false);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Array<int> v;
        mesh.GetElementVertices(e, v);
        double c[3] = {0.0, 0.0, 0.0};
        for (int k : v)
            for (int d = 0; d < 3; ++d)
                c[d] += mesh.GetVertex(k)[d] / v.Size();
        double const ring = std::max(std::abs(c[0] - 0.5), std::abs(c[1] - 0.5));
        int attribute = 2;
        if (c[1] > 0.4 && c[1] < 0.6 && c[2] > 0.2 && c[2] < 0.4)
            attribute = 1;
        else if (c[2] > 0.6 && c[2] < 0.8 && ring > 0.2 && ring < 0.4)
            attribute = 4;
        mesh.SetAttribute(e, attribute);
    }
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        int element = -1, info = 0;
        mesh.GetBdrElementAdjacentElement(b, element, info);
        fem::Array<int> v;
        mesh.GetBdrElementVertices(b, v);
        double x = 0.0;
        for (int k : v)
            x += mesh.GetVertex(k)[0] / v.Size();
        int attribute = 10;
        if (mesh.GetAttribute(element) == 1) attribute = x < 0.5 ? 11 : 12;
        mesh.SetBdrAttribute(b, attribute);
    }
    mesh.SetAttributes();
    std::string const path = (std::filesystem::temp_directory_path() /
                              ("ostrel-coil-bar-and-loop-" + std::to_string(::getpid()) + ".mesh"))
                                 .string();
    mesh.Save(path);
    return path;
}

/// The coil potential of the bar, the loop or both (in that order) after the preparation, and after the
/// equilibration run again from unit conductivities and a zero hat (as the preparation runs it); the dofs
/// of the bar's cells and of the loop's.
struct Potentials {
    fem::Vector prepared, equilibrated;
    std::unordered_set<int> barDofs, loopDofs;
};

Potentials potentialsOf(std::string const& path, bool withBar, bool withLoop) {
    CoilCase c(path, 1, 0.0, {10, 11, 12});
    c.magnetic->addMaterial(material("loop", 4, 0.0));
    if (withBar)
        c.coils->addCoilSpecification(std::make_shared<CoilSpecification>(
            "bar", Marker(Where::Volume, {1}),
            std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {11}), Marker(Where::Boundary, {12})),
            std::make_shared<CoilTypeStranded>(10, nullptr),
            std::make_shared<CoilExcitationCurrent>(constant(1.0))));
    if (withLoop)
        c.coils->addCoilSpecification(std::make_shared<CoilSpecification>(
            "loop", Marker(Where::Volume, {4}),
            std::make_shared<CoilTopologyClosed>(0.8, 0.5, 0.7, 0.0, 1.0, 0.0),
            std::make_shared<CoilTypeStranded>(20, nullptr),
            std::make_shared<CoilExcitationCurrent>(constant(1.0))));
    c.start(std::make_shared<SteadyRunner>(1));
    Potentials result;
    result.prepared = c.coils->getCoilPotentialVar().getGridFunction();
    fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
    *MeshFieldManager::get<VarCoilConductivity>(&mesh).gridFunction = 1.0;
    c.coils->getCoilHatVar().getGridFunction() = 0.0;
    quiet([&] {
        StrandedCoilHelper::solveStrandedCoilEquilibration(*c.coils, c.coils->getCoilSpecifications(),
                                                           c.coils->getCoilPotentialVar());
    });
    result.equilibrated = c.coils->getCoilPotentialVar().getGridFunction();
    fem::FiniteElementSpace const& space = c.coils->getFeSpace();
    result.barDofs = DofExtraction::getVolumeDofs(space, Marker(Where::Volume, {1}));
    result.loopDofs = DofExtraction::getVolumeDofs(space, Marker(Where::Volume, {4}));
    return result;
}

/// |a − b| ≤ tolerance·max |b| over the dofs, b not zero there.
void expectSameOn(std::unordered_set<int> const& dofs, fem::Vector const& a, fem::Vector const& b,
                  double tolerance) {
    double largest = 0.0, largestDifference = 0.0;
    for (int d : dofs) {
        int const k = d >= 0 ? d : -1 - d;
        largest = std::max(largest, std::abs(b(k)));
        largestDifference = std::max(largestDifference, std::abs(a(k) - b(k)));
    }
    EXPECT_GT(largest, 0.0);
    EXPECT_LE(largestDifference, tolerance * largest);
}

TEST(CoilPreparation, EveryCoilKeepsItsOwnPotentialThroughThePreparationOfTheOthers) {
    std::string const path = barAndLoopMesh(10);
    Potentials const both = potentialsOf(path, true, true);
    Potentials const bar = potentialsOf(path, true, false);
    Potentials const loop = potentialsOf(path, false, true);
    std::filesystem::remove(path);
    // After the whole preparation (the coil potentials solved to 1e-12) and after the equilibration: the
    // loop, handled after the bar, leaves the bar's potential as it was.
    for (auto member : {&Potentials::prepared, &Potentials::equilibrated}) {
        SCOPED_TRACE(member == &Potentials::prepared ? "prepared" : "equilibrated");
        expectSameOn(both.barDofs, both.*member, bar.*member, 1e-10);
        expectSameOn(both.loopDofs, both.*member, loop.*member, 1e-10);
    }
}

/// The bar and the loop prepared together, the potential problems solved on the coils' own dofs (`region`)
/// or on the whole space's system: the coil potential, the cross-section potential and the section of every
/// cell.
struct Prepared {
    fem::Vector coil, crossSection, sections;
    std::unordered_set<int> coilDofs, sectionDofs;
};

/// The choice of solveOnRegion for the scope's life (it is process-wide).
struct RegionSolvesScope {
    explicit RegionSolvesScope(bool on) : previous(CoilHelper::setRegionSolves(on)) {}
    ~RegionSolvesScope() { CoilHelper::setRegionSolves(previous); }
    RegionSolvesScope(RegionSolvesScope const&) = delete;
    RegionSolvesScope& operator=(RegionSolvesScope const&) = delete;
    bool previous;
};

Prepared preparedWith(std::string const& path, bool region) {
    RegionSolvesScope const scope(region);
    CoilCase c(path, 1, 0.0, {10, 11, 12});
    c.magnetic->addMaterial(material("loop", 4, 0.0));
    c.coils->addCoilSpecification(std::make_shared<CoilSpecification>(
        "bar", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {11}), Marker(Where::Boundary, {12})),
        std::make_shared<CoilTypeStranded>(10, nullptr),
        std::make_shared<CoilExcitationCurrent>(constant(1.0))));
    c.coils->addCoilSpecification(std::make_shared<CoilSpecification>(
        "loop", Marker(Where::Volume, {4}),
        std::make_shared<CoilTopologyClosed>(0.8, 0.5, 0.7, 0.0, 1.0, 0.0),
        std::make_shared<CoilTypeStranded>(20, nullptr),
        std::make_shared<CoilExcitationCurrent>(constant(1.0))));
    c.start(std::make_shared<SteadyRunner>(1));
    Prepared p;
    p.coil = c.coils->getCoilPotentialVar().getGridFunction();
    p.crossSection = c.coils->getCrossSectionPotential().getGridFunction();
    fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
    p.sections = *MeshFieldManager::get<VarCoilCrossSection>(&mesh).gridFunction;
    p.coilDofs = DofExtraction::getVolumeDofs(c.coils->getFeSpace(), Marker(Where::Volume, {1, 4}));
    p.sectionDofs = DofExtraction::getVolumeDofs(c.coils->getCrossSectionPotential().getSpace(),
                                                 Marker(Where::Volume, {1}));
    return p;
}

// The coils' potential problems solved on the coils' own dofs give what the whole space's held system gives
// (both stop at their tolerance, 1e-12 and 1e-10): the coil potentials of an open bar and a closed loop, the
// bar's terminal-to-terminal potential and the section every cell of the coils reads, on two meshes.
TEST(CoilPreparation, SolvesOnTheCoilsOwnDofsGiveTheWholeSpacesSolutions) {
    for (int n : {10, 20}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        std::string const path = barAndLoopMesh(n);
        Prepared const region = preparedWith(path, true);
        Prepared const whole = preparedWith(path, false);
        std::filesystem::remove(path);
        expectSameOn(region.coilDofs, region.coil, whole.coil, 1e-8);
        expectSameOn(region.sectionDofs, region.crossSection, whole.crossSection, 1e-8);
        ASSERT_EQ(region.sections.Size(), whole.sections.Size());
        double largest = 0.0, largestDifference = 0.0;
        for (int e = 0; e < whole.sections.Size(); ++e) {
            largest = std::max(largest, std::abs(whole.sections(e)));
            largestDifference = std::max(largestDifference, std::abs(region.sections(e) - whole.sections(e)));
        }
        EXPECT_GT(largest, 0.0);
        EXPECT_LE(largestDifference, 1e-6 * largest);
    }
}

// The open solid coil's conduction problem with the transient magnetic model's conductivity, on a copper
// bar (section A = 1 cm², length l = 10 cm) driven by a voltage: the matrix is the diffusion form of the
// bar's σ assembled on its own, and the load is that of the unit-voltage current σ/l along the bar, so
// that for the coordinate x (exact in the order-1 space) bᵀx = ∫ J_u·∇x = σ A and xᵀKx = σ A l.
TEST(CoilFormAttachment, OpenSolidCoilFormsAreTheBarsConductionProblem) {
    double const sigma = 5.8e7, section = 1e-4, length = 0.1;
    std::string const path = mesh("bar_box.geo", "-order 1");
    {
        CoilCase c(path, 1, sigma, {1, 2, 3});
        auto const bar = std::make_shared<CoilSpecification>(
            "bar", Marker(Where::Volume, {1}),
            std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2})),
            std::make_shared<CoilTypeSolid>(),
            std::make_shared<CoilExcitationVoltage>(constant(1e-3), constant(0.0)));
        c.coils->addCoilSpecification(bar);
        c.start(std::make_shared<SteadyRunner>(1));
        fem::FiniteElementSpace& space = c.coils->getFeSpace();
        auto manager = CoilHelper::newCoilFormManager(space, false);
        CoilHelper::attachFormsOpenSolidCoil(*c.coils, *manager, *bar);
        auto const& field = manager->getField(0);
        ASSERT_EQ(field.getBilinearForms().size(), 1u);
        ASSERT_EQ(field.getLinearForms().size(), 1u);
        EXPECT_NE(std::string(field.getBilinearForms()[0]->getName())
                      .find("CoilHelper::OpenSolidCoilGradGammaGrad"),
                  std::string::npos)
            << field.getBilinearForms()[0]->getName();
        EXPECT_NE(
            std::string(field.getLinearForms()[0]->getName()).find("CoilHelper::OpenSolidCoilUnitCurrent"),
            std::string::npos)
            << field.getLinearForms()[0]->getName();
        manager->getField(0).assembleAndFinalize();
        fem::SparseMatrix const& K = manager->getField(0).getBilinearForm().SpMat();

        auto reference = CoilHelper::newCoilFormManager(space, false);
        reference->addForm<Diffusion>(
            "reference", Marker(Where::Volume, {1}), WeakFormManager::Flags::None,
            std::shared_ptr<fem::Coefficient const>(std::make_shared<fem::ConstantCoefficient>(sigma)));
        reference->getField(0).assembleAndFinalize();
        auto const [largestDifference, largest] =
            difference(K, reference->getField(0).getBilinearForm().SpMat());
        EXPECT_GT(largest, 0.0);
        EXPECT_LE(largestDifference, 1e-12 * largest);

        fem::Mesh& m = *space.GetMesh();
        ASSERT_EQ(space.GetVSize(), m.GetNV()); // order 1: dof v is vertex v
        fem::Vector x(m.GetNV()), one(m.GetNV()), Kx(m.GetNV());
        for (int v = 0; v < m.GetNV(); ++v)
            x(v) = m.GetVertex(v)[0];
        one = 1.0;
        fem::Vector const& b = manager->getField(0).getLinearForm();
        EXPECT_NEAR(std::abs(b * x), sigma * section, 1e-6 * sigma * section);
        EXPECT_NEAR(b * one, 0.0, 1e-9 * sigma * section);
        K.Mult(x, Kx);
        EXPECT_NEAR(x * Kx, sigma * section * length, 1e-9 * sigma * section * length);
    }
    // Without a transient magnetic model nothing is added.
    std::shared_ptr<Simulation> simulation;
    quiet([&] {
        simulation =
            Simulation::New("no magnetic model", path, false, Verbosity::WARNING, MeshOrdering::NONE);
    });
    ExcitationCoilModel const coils;
    FeSpaceHOne space(simulation->getMesh()->getParMesh(), 1, 3, 1, 1, 0);
    auto manager = CoilHelper::newCoilFormManager(space, false);
    CoilSpecification const bar(
        "bar", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2})),
        std::make_shared<CoilTypeSolid>(), std::make_shared<CoilExcitationCurrent>(constant(1.0)));
    CoilHelper::attachFormsOpenSolidCoil(coils, *manager, bar);
    EXPECT_TRUE(manager->getField(0).getBilinearForms().empty());
    EXPECT_TRUE(manager->getField(0).getLinearForms().empty());
    quiet([&] { simulation.reset(); });
}

} // namespace coil_preparation_test

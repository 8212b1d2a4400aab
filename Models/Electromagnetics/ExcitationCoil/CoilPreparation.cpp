/*
 * Solves, coil by coil, the scalar potentials whose gradients give the current densities of the
 * coils. An open coil is driven by a unit current through its In and Out faces; a closed one is
 * cut by a plane, and the gradient of a hat function on the cut cells drives the current round it.
 * The stages share mesh fields (groups, signs, cut marks, conductivities), so their order counts:
 * assignCoilGroups, then the equilibration of the stranded coils, then solveCoilPotential, which
 * reads the conductivities left behind. Solves run on the free dofs of one coil in
 * EquilibrationSolver, with SolverAmg as the fallback.
 */
#include "Models/Electromagnetics/ExcitationCoil/CoilPreparation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilExcitation.hpp"

#include "Core/Common/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIteratorCell.hpp"
#include "Core/Mesh/MeshUtilities.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilDescription.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilTopology.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilType.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/ExcitationCoil/SkinLayerFunction.hpp"
#include "Models/Electromagnetics/ExcitationCoil/UnitCurrentBoundaryForm.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ElectricCurrentFields.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"
#include "Numerics/Solvers/ConvergencePolicy.hpp"
#include "Numerics/Solvers/HypreErrorReport.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"
#include "Numerics/Solvers/LineBlockSmoother.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace ostrel::Electromagnetics::ExcitationCoil {

namespace {

using Diffusion =
    ostrel::Core::WeakForms::GeneralBilinearForm<ostrel::Core::WeakForms::detail::DiffusionIntegratorFA, 2,
                                                 false>;
using GradientLoad = ostrel::Core::WeakForms::GeneralLinearForm<fem::DomainLFGradIntegrator, 0, false>;
using Flags = WeakFormManager::Flags;

/// Zero element matrices: the matrix gets an entry (0) on the diagonal of every dof of the cells, with no
/// integral computed.
class ZeroPatternIntegrator : public fem::BilinearFormIntegrator {
public:
    // The transformation is ignored, since only the size of the matrix matters: assembly enters
    // the dof pairs of the cell into the sparsity pattern, and the zeros leave the values of the
    // other forms on the same dofs unchanged.
    void AssembleElementMatrix(fem::FiniteElement const& element, fem::ElementTransformation&,
                               fem::DenseMatrix& matrix) override {
        matrix.SetSize(element.GetDof());
        matrix = 0.0;
    }
};

/// The sparsity of the whole space for a potential problem on the coil cells: the dofs outside the coils,
/// all held, need a diagonal entry to be eliminated.
class DofPatternForm : public BilinearFormTrait {
public:
    // The integrator is created here and waits for getIntegrator() to hand it over.
    explicit DofPatternForm(Marker const& marker)
        : BilinearFormTrait(marker, false), integrator(std::make_unique<ZeroPatternIntegrator>()) {}
    // Zero matrices add nothing to a residual, so there is no contribution to switch on or off.
    void enableNewtonResidualContribution(bool) override {}
    // Ownership passes to the caller through release(): the member is empty afterwards, so a
    // second call on the same form returns null.
    fem::BilinearFormIntegrator* getIntegrator() override { return integrator.release(); }

private:
    std::unique_ptr<ZeroPatternIntegrator> integrator;
};

// The handle refers to the field stored for the mesh, not to a private copy: what one function
// writes through gridFunction is read by the next function that fetches the same field. The cut
// marker travels this way from markCutPlane to the hat function and the engines.
template <class Field>
Field fieldOf(fem::Mesh* mesh) {
    return MeshFieldManager::get<Field>(mesh);
}

// Gives a mutable mesh from a const model. The functions below take the model as const and still
// write its mesh fields through this reference.
fem::Mesh& parMesh(ExcitationCoilModel const& model) {
    return *model.getMesh().getParMesh();
}

/// A correction of one coil's potential, solved on the coil model's space.
class GfCoilPotentialResidual : public GfVariable {
public:
    using GfVariable::GfVariable;
};

// Settings shared by the potential solves: conjugate gradients with the line smoother switched on.
// With an absolute tolerance of 0 the relative one alone decides when to stop. `fail` selects
// whether a solve that misses the tolerance throws; with false the result is still used and the
// miss is left to the PRINT policy.
SolverAmg::Settings settingsNamed(std::string name, double tolerance, int iterations, bool fail) {
    SolverAmg::Settings settings;
    settings.name = std::move(name);
    settings.relativeTolerance = tolerance;
    settings.absoluteTolerance = 0.0;
    settings.maxIterations = iterations;
    settings.convergencePolicy = SolverNonConvergencePolicy::PRINT;
    settings.lineSmoother = true;
    settings.lineThreshold = 0.5;
    settings.krylov = KrylovMethod::PCG;
    settings.owner = "ExcitationCoilModel";
    settings.failOnNonConvergence = fail;
    return settings;
}

// An unordered_set has no defined iteration order. Sorting gives the same list of dofs for the
// same set in every run, whatever the hashing does.
fem::Array<int> toArray(std::unordered_set<int> const& set) {
    std::vector<int> sorted(set.begin(), set.end());
    std::sort(sorted.begin(), sorted.end());
    fem::Array<int> result(static_cast<int>(sorted.size()));
    for (int k = 0; k < result.Size(); ++k)
        result[k] = sorted[static_cast<std::size_t>(k)];
    return result;
}

// Points are three-dimensional even on a plane mesh, whose vertices get z = 0, so the distance and
// plane computations need no second version.
Point vertexPoint(fem::Mesh const& mesh, int v) {
    double const* x = mesh.GetVertex(v);
    return Point(x[0], x[1], mesh.Dimension() > 2 ? x[2] : 0.0);
}

} // namespace

// ---- closed-coil calculations -----------------------------------------------------------------------------

namespace ClosedCoilCalculations {

// Scans the marked cells and stops at the first one that holds the point, so a point on a face
// shared by two cells goes to the one visited first. Validity is tested after reduce(), and a
// point that no cell holds ends in an exception, so callers need not test the returned index.
RankIndex findPointIndex(fem::Mesh& mesh, Point const& point, Marker const& marker) {
    RankIndex index = RankIndex::Empty();
    for (int element : MeshIteratorCell(mesh, marker))
        if (MeshQuery::isPointInsideElement(mesh, element, point)) {
            index.setIndex(element);
            break;
        }
    index.reduce();
    if (!index.isValid()) throw std::runtime_error("Could not find point index");
    return index;
}

// Writes 1 or 0 on the cells of the marker and leaves other cells alone, so the cuts of other
// closed coils survive. An infinite plane usually crosses a ring twice; isolateAnchorPointCellSet
// must follow to keep a single crossing.
void markCutPlane(fem::Mesh& mesh, Point const& origin, Point const& normal, Marker const& marker) {
    auto cut = fieldOf<VarClosedCoilCutMarker>(&mesh);
    for (int element : MeshIteratorCell(mesh, marker))
        (*cut.gridFunction)(element) =
            MeshQuery::isElementCutByPlane(mesh, element, origin, normal) ? 1.0 : 0.0;
}

// Compares the distance from the point to the mean of the vertices of each marked cut cell. The
// strict comparison keeps the first of two equally near cells. Returns −1 when the plane cuts no
// cell of the coil, which the caller has to test.
int nearestCutCell(fem::Mesh& mesh, Marker const& marker, Point const& point) {
    auto cut = fieldOf<VarClosedCoilCutMarker>(&mesh);
    int nearest = -1;
    double distance = std::numeric_limits<double>::infinity();
    fem::Array<int> vertices;
    for (int element : MeshIteratorCell(mesh, marker)) {
        // Needs the marks of markCutPlane for the current plane; stale marks would choose an
        // anchor on an earlier cut.
        if ((*cut.gridFunction)(element) == 0.0) continue;
        mesh.GetElementVertices(element, vertices);
        Point c(0.0, 0.0, 0.0);
        for (int v : vertices) {
            Point const x = vertexPoint(mesh, v);
            c = Point(c.x + x.x / vertices.Size(), c.y + x.y / vertices.Size(), c.z + x.z / vertices.Size());
        }
        double const d = std::hypot(c.x - point.x, c.y - point.y, c.z - point.z);
        if (d < distance) {
            distance = d;
            nearest = element;
        }
    }
    return nearest;
}

// Reduces the cut to the connected set of cut cells that holds the anchor. For a ring cut on both
// sides, the cut cells form two components, say 0 and 1; with the anchor in component 0, the cells
// of component 1 go back to 0. Were both sides kept, the hat gradient would act at two places of
// the ring instead of one.
void isolateAnchorPointCellSet(fem::Mesh& mesh, Marker const& marker, RankIndex const& anchor) {
    auto cut = fieldOf<VarClosedCoilCutMarker>(&mesh);
    // The labelling works on a copy, because it overwrites the marks with component numbers and
    // the marker field itself may hold nothing but 0 and 1.
    fem::GridFunction components(*cut.gridFunction);
    assign_connected_components(components);
    int label = -1;
    if (anchor.isOwner()) {
        label = static_cast<int>(components(anchor.getIndex()));
        // A label of −1 means that the anchor lies outside the cut set. setupClosedCoilCut
        // replaces such an anchor by the nearest cut cell beforehand, so this is reached when the
        // plane cut no cell of the coil.
        if (label == -1) throw std::runtime_error("The anchor point cell is not cut by the plane");
    }
    for (int element : MeshIteratorCell(mesh, marker))
        (*cut.gridFunction)(element) = static_cast<int>(components(element)) == label ? 1.0 : 0.0;
}

// Gives the vertices of the cut cells 1 on the side the normal points to and 0 on the other side;
// a vertex exactly in the plane counts as 0. The hat thus rises from 0 to 1 within the cut layer.
// Call it after the cut has been isolated, since it visits marked cells only.
void setupHatFunction(fem::Mesh& mesh, Marker const& marker, Point const& origin, Point const& normal,
                      GfCoilHatFunction& hat) {
    auto cut = fieldOf<VarClosedCoilCutMarker>(&mesh);
    fem::GridFunction& h = hat.getGridFunction();
    fem::Array<int> vertices;
    for (int element : MeshIteratorCell(mesh, marker)) {
        if ((*cut.gridFunction)(element) == 0.0) continue;
        mesh.GetElementVertices(element, vertices);
        for (int v : vertices) {
            Point const p = vertexPoint(mesh, v);
            // The vertex number is used directly as the dof number, so the space of the hat must
            // number its vertex dofs first, in mesh order. The value is assigned outright, which
            // also undoes a scaling that an earlier solve left on these vertices.
            h(v) = MeshQuery::distanceToPlane(p, origin, normal) > 0.0 ? 1.0 : 0.0;
        }
    }
}

// Moves the centre by 1e-6 along the unit direction: centre (0, 0, 0) and direction (0, 0, 2) give
// the seed (0, 0, 1e-6). Mesh vertices lying exactly in the plane through the centre are then
// strictly on its negative side, so a mesh layer that ends at the centre gives no ambiguous cut. A
// zero direction is not normalised, which would divide by zero, and returns the centre itself.
Point closedCoilSeed(CoilTopologyClosed const& topology) {
    Point const& center = topology.getCenter();
    Point const& d = topology.getDirection();
    double const length2 = d.x * d.x + d.y * d.y + d.z * d.z;
    Point n = d;
    if (length2 > 0.0) {
        double const length = std::sqrt(length2);
        n = Point(d.x / length, d.y / length, d.z / length);
    }
    return Point(center.x + 1e-6 * n.x, center.y + 1e-6 * n.y, center.z + 1e-6 * n.z);
}

// Returns an empty string as soon as a cell of the coil holds the seed. Otherwise the scan has
// passed over every coil cell and gathered the nearest centroid, from which it writes a message
// that tells the user how far off the centre is.
std::string seedOutsideCoil(fem::Mesh& mesh, CoilSpecification const& coil,
                            CoilTopologyClosed const& topology) {
    Point const seed = closedCoilSeed(topology);
    int nearest = -1;
    double distance = std::numeric_limits<double>::infinity();
    Point centre(0.0, 0.0, 0.0);
    for (int element : MeshIteratorCell(mesh, coil.getMarker())) {
        if (MeshQuery::isPointInsideElement(mesh, element, seed)) return {};
        fem::Array<int> vertices;
        mesh.GetElementVertices(element, vertices);
        Point c(0.0, 0.0, 0.0);
        for (int v : vertices) {
            Point const x = vertexPoint(mesh, v);
            c = Point(c.x + x.x / vertices.Size(), c.y + x.y / vertices.Size(), c.z + x.z / vertices.Size());
        }
        double const d = std::hypot(c.x - seed.x, c.y - seed.y, c.z - seed.z);
        if (d < distance) {
            distance = d;
            nearest = element;
            centre = c;
        }
    }
    // `nearest` is still −1 when the loop visited no cell, so there is no cell or distance to
    // report and the message names the empty coil instead.
    if (nearest < 0)
        return fmt::format(
            "Could not find point index: closed coil '{}' has no cells, so no cell holds the seed "
            "({}, {}, {}) of its cut.",
            coil.getName(), seed.x, seed.y, seed.z);
    return fmt::format("Could not find point index: the seed ({}, {}, {}) of closed coil '{}' (its centre "
                       "moved 1e-6 m along its direction) lies in no cell of the coil; the nearest coil cell "
                       "is {}, centred at ({:.6g}, {:.6g}, {:.6g}), {:.3g} m away. Give a centre inside the "
                       "coil's region.",
                       seed.x, seed.y, seed.z, coil.getName(), nearest, centre.x, centre.y, centre.z,
                       distance);
}

// Prepares the cut and the hat of one closed coil, from the seed to the hat values. It can be
// repeated for the same coil: the marks of its cells and the hat on the cut vertices are written
// afresh. solveCoilPotential relies on that after the equilibration has scaled the hat.
void setupClosedCoilCut(ExcitationCoilModel const& model, CoilSpecification const& coil,
                        CoilTopologyClosed const& topology) {
    Point const& center = topology.getCenter();
    Point const& d = topology.getDirection();
    Point const seed = closedCoilSeed(topology);
    {
        static std::mutex guard;
        static std::set<std::string> logged;
        // The cut is set up more than once per coil, so the message is kept to one per name and
        // centre. A coil whose centre moves by more than the twelve printed decimals of the
        // mantissa can show gets a new key and is logged again.
        std::string const key =
            fmt::format("{}|{:.12e}|{:.12e}|{:.12e}", coil.getName(), center.x, center.y, center.z);
        // The set is shared by every call in the process, so the lookup and the insertion happen
        // under one lock.
        std::lock_guard<std::mutex> lock(guard);
        if (logged.insert(key).second)
            Logger::log(
                Verbosity::DEFAULT,
                fmt::format("ClosedCoilCalculations: nudging closed-coil seed for '{}' by {:.0e} m: ({:.6e}, "
                            "{:.6e}, {:.6e}) -> ({:.6e}, {:.6e}, {:.6e}).",
                            coil.getName(), 1e-6, center.x, center.y, center.z, seed.x, seed.y, seed.z));
    }
    fem::Mesh& mesh = parMesh(model);
    // Checked before findPointIndex, which would refuse the same seed but without naming the coil
    // or the nearest cell.
    if (std::string const refusal = seedOutsideCoil(mesh, coil, topology); !refusal.empty())
        throw std::runtime_error(refusal);
    RankIndex anchor = findPointIndex(mesh, seed, coil.getMarker());
    markCutPlane(mesh, seed, d, coil.getMarker());
    // On a curved mesh the cell that holds the seed may bulge across the plane while the polyhedron of its
    // vertices, which the cut and the hat function follow, stays on one side: the cut passes through its
    // neighbours, and the cut cell nearest to the seed anchors it.
    if (anchor.isOwner() && (*fieldOf<VarClosedCoilCutMarker>(&mesh).gridFunction)(anchor.getIndex()) == 0.0)
        if (int const nearest = nearestCutCell(mesh, coil.getMarker(), seed); nearest >= 0)
            anchor = RankIndex::New(nearest);
    // The order is binding: the labels need the marks of the plane, and the hat needs the isolated
    // marks. With the hat set first, the vertices of the far crossing would receive values too.
    isolateAnchorPointCellSet(mesh, coil.getMarker(), anchor);
    setupHatFunction(mesh, coil.getMarker(), seed, d, model.getCoilHatFunction());
}

// Measures the current of a closed coil as the volume integral of j·∇h over its cut cells. For a
// divergence-free j and a hat rising from 0 to 1 this equals the flux through the cut. Example:
// section S, cut layer of thickness t, |j| = 1/S and |∇h| = 1/t give (1/S)·(1/t)·(S·t) = 1 A.
// Potential, hat, cut marker and conductivity must be up to date in the model, since both engines
// read them from there.
double normalizeElectricCurrent(fem::Mesh& mesh, CoilSpecification const& coil, Marker const& marker,
                                ExcitationCoilModel const& model) {
    CffCoilUnitCurrentDensityEngine j(model);
    CffCoilHatOneSidedEngine g(model);
    fem::FiniteElementSpace const& space = model.getFeSpace();
    double sum = 0.0;
    fem::Vector jv(3);
    fem::Vector gv(3);
    for (int element : MeshIteratorCell(mesh, marker)) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(element);
        int const order = space.GetFE(element)->GetOrder();
        // Twice the order of the potential's element, as the integrand is a product of two
        // gradients.
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(element), 2 * order);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            g.evaluate(gv, *T, ip);
            // The hat gradient is zero outside the cut cells, so the more costly density is
            // evaluated for the cut layer alone.
            if (gv.Normlinf() == 0.0) continue;
            j.evaluate(jv, *T, ip);
            sum += ip.weight * T->Weight() * (jv * gv);
        }
    }
    // The unit density already contains the number of turns. A winding of 100 turns at one ampere
    // gives a sum of 100, and the division returns the 1 A of the wire.
    if (auto const* stranded = dynamic_cast<CoilTypeStranded const*>(coil.getType().get()))
        sum /= static_cast<double>(stranded->getNumberOfTurns());
    return sum;
}

// Numbers the connected pieces of each coil from 0 and stores the number per cell, the list of
// numbers in the coil, and the current direction of each piece. Both fields are reset on the whole
// mesh first, so nothing remains of an earlier coil layout. Where two coils share cells, the later
// coil overwrites the group. The open-coil forms and the choice of held dofs read these groups, so
// this has to run before the solves.
void assignCoilGroups(fem::Mesh& mesh, Coils const& coils) {
    auto groups = fieldOf<VarCoilGroup>(&mesh);
    auto signs = fieldOf<VarCoilDirectionSign>(&mesh);
    *groups.gridFunction = -1.0;
    *signs.gridFunction = 1.0;
    // Scratch field on the same space; it is cleared for every coil so that cells of the previous
    // coil do not join the pieces of this one.
    fem::GridFunction w(*groups.gridFunction);
    for (auto const& coil : coils) {
        w = 0.0;
        for (int element : MeshIteratorCell(mesh, coil->getMarker()))
            w(element) = 1.0;
        // Turns the 1s into component numbers. Two separate bars of one coil become 0 and 1, and
        // the coil then gets the ids {0, 1}.
        assign_connected_components(w);
        int largest = -1;
        for (int element : MeshIteratorCell(mesh, coil->getMarker())) {
            (*groups.gridFunction)(element) = w(element);
            largest = std::max(largest, static_cast<int>(w(element)));
        }
        // Empty when the coil has no cells, because `largest` is then still −1.
        std::vector<int> ids;
        for (int g = 0; g <= largest; ++g)
            ids.push_back(g);
        coil->setGroupIds(ids);
        Marker const& reverse = coil->getReverseDirection();
        // Without a reverse marker the +1 set at the start already holds for the coil.
        if (reverse.isEmpty()) continue;
        // One entry per piece, with 0 for a piece not yet seen. The first cell of a piece decides
        // its sign and the later ones must agree: with piece 0 on attribute 3, piece 1 on
        // attribute 4 and attribute 4 reversed, the result is {1, −1}. A piece with cells on both
        // attributes throws.
        std::vector<int> sign(static_cast<std::size_t>(largest + 1), 0);
        for (int element : MeshIteratorCell(mesh, coil->getMarker())) {
            int const g = static_cast<int>(w(element));
            int const s = reverse.contains(mesh.GetAttribute(element)) ? -1 : 1;
            int& held = sign[static_cast<std::size_t>(g)];
            if (held == 0)
                held = s;
            else if (held != s)
                throw std::runtime_error(fmt::format("Coil '{}': reverse_direction marker splits coil group "
                                                     "{} between reversed and non-reversed "
                                                     "cells. The flag must be uniform inside each disjoint "
                                                     "piece — either include the whole piece in "
                                                     "the marker or none of it.",
                                                     coil->getName(), g));
        }
        // Written in a second pass, once every piece is known to be uniform, so a refused coil
        // leaves its signs at +1.
        for (int element : MeshIteratorCell(mesh, coil->getMarker()))
            (*signs.gridFunction)(element) = sign[static_cast<std::size_t>(w(element))] == -1 ? -1.0 : 1.0;
    }
}

} // namespace ClosedCoilCalculations

// ---- form attachment
// ----------------------------------------------------------------------------------------

namespace CoilHelper {

// Makes an empty form manager for one coil. With `wholeSpace` the zero-valued pattern form covers
// all volume cells, so that the assembled matrix has rows for dofs outside the coil. The
// equilibration passes false, since it takes its matrix from ConductivityLaplacian and uses the
// manager for the load alone.
std::unique_ptr<WeakFormManager> newCoilFormManager(fem::FiniteElementSpace& space, bool wholeSpace) {
    auto manager =
        std::make_unique<WeakFormManager>(space, AssemblyType::Legacy, false, MatrixType::General, false);
    if (wholeSpace) manager->getField(0).addForm<DofPatternForm>(Marker(Where::Volume, true));
    return manager;
}

// Sorts the boundary attributes of a terminal marker by the coil group they touch. An attribute is
// assigned as a whole: its first boundary element with a neighbouring cell decides, so one
// attribute must not serve two pieces. Several attributes may map to the same group and then form
// one terminal. Needs the groups of assignCoilGroups.
std::map<int, std::vector<int>> getBoundaryAttributesByGroup(fem::Mesh& mesh, Marker const& marker,
                                                             VarCoilGroup const& groups) {
    std::map<int, std::vector<int>> result;
    fem::Array<int> const& attributes = marker.getAssociatedAttributes();
    for (int k = 0; k < attributes.Size(); ++k) {
        int const attribute = attributes[k];
        int group = -1;
        for (int b = 0; b < mesh.GetNBE(); ++b) {
            if (mesh.GetBdrAttribute(b) != attribute) continue;
            int e1 = -1;
            int e2 = -1;
            mesh.GetFaceElements(mesh.GetBdrElementFace(b), &e1, &e2);
            // The first neighbour is preferred and the second serves when there is no first one;
            // an element with neither decides nothing and the search goes on.
            int const e = e1 >= 0 ? e1 : e2;
            if (e < 0) continue;
            group = static_cast<int>(groups.at(e));
            break;
        }
        // A group of −1 means that no cell was found or that the cell lies outside the coils; the
        // attribute is then dropped, and a piece left without a terminal is refused in
        // attachFormsOpenCoil.
        if (group >= 0) result[group].push_back(attribute);
    }
    return result;
}

// Attaches the correction problem of an open coil: the diffusion operator with σ_e on the left,
// the flux −σ_e ∇φ of the present potential and the terminal currents on the right. With φ = 0 the
// flux load vanishes and the solution is the whole potential; with φ already exact the loads
// cancel and the correction is 0.
void attachFormsOpenCoil(ExcitationCoilModel const& model, WeakFormManager& manager,
                         CoilSpecification const& coil, CoilTopologyOpen const& topology) {
    manager.addForm<Diffusion>(
        "CoilHelper::OpenCoilGradGammaGrad", coil.getMarker(), Flags::None,
        std::shared_ptr<fem::Coefficient const>(std::make_shared<CffCoilConductivityEngine>(model)));
    manager.addForm<GradientLoad>(
        "CoilHelper::OpenCoilPotentialFlux", coil.getMarker(),
        std::shared_ptr<fem::VectorCoefficient const>(std::make_shared<CffCoilPotentialFluxEngine>(model)));
    fem::Mesh& mesh = parMesh(model);
    auto const groups = fieldOf<VarCoilGroup>(&mesh);
    auto const in = getBoundaryAttributesByGroup(mesh, topology.getInMarker(), groups);
    auto const out = getBoundaryAttributesByGroup(mesh, topology.getOutMarker(), groups);
    // Each piece carries its own unit current and so needs both terminals. With only one of them
    // the current entering the piece could not leave, and the problem, which has no fixed voltage,
    // would have no solution.
    for (int g : coil.getGroupIds()) {
        if (!in.count(g) || !out.count(g))
            throw std::runtime_error(
                "Coil group missing in/out boundary attributes; check that every disjoint coil "
                "piece has both an In and an Out face in the supplied markers.");
        Marker const inMarker(Where::Boundary, in.at(g));
        Marker const outMarker(Where::Boundary, out.at(g));
        double const inArea = MeshProperties::getBoundaryArea(inMarker);
        double const outArea = MeshProperties::getBoundaryArea(outMarker);
        // Written as a negated comparison so that a NaN area is refused along with zero and
        // negative ones.
        if (!(inArea > 0.0) || !(outArea > 0.0))
            throw std::runtime_error(
                fmt::format("Coil '{}': a terminal of group {} has no area (In {} m², Out {} m²).",
                            coil.getName(), g, inArea, outArea));
        // In and Out are given their own areas because the two faces may differ in size while the
        // total current through them has to match.
        manager.getField(0).addForm<UnitCurrentBoundaryForm>(inMarker, inArea, true);
        manager.getField(0).addForm<UnitCurrentBoundaryForm>(outMarker, outArea, false);
    }
}

// Attaches the full problem of a closed coil, ∫ σ_e ∇φ·∇v = ∫ c_e ∇h·∇v, whose solution makes −σ_e
// ∇φ + c_e ∇h divergence-free in the weak sense. There is no flux load of the present potential
// here, so the result replaces the potential instead of correcting it.
void attachFormsClosedCoil(ExcitationCoilModel const& model, WeakFormManager& manager,
                           CoilSpecification const& coil, CoilTopologyClosed const& topology) {
    // Has to come first: the load engine reads the hat and the cut marker, which this call writes.
    ClosedCoilCalculations::setupClosedCoilCut(model, coil, topology);
    manager.addForm<Diffusion>(
        "CoilHelper::ClosedCoilGradGammaGrad", coil.getMarker(), Flags::None,
        std::shared_ptr<fem::Coefficient const>(std::make_shared<CffCoilConductivityEngine>(model)));
    manager.addForm<GradientLoad>(
        "CoilHelper::ClosedCoilHatFunction", coil.getMarker(),
        std::shared_ptr<fem::VectorCoefficient const>(std::make_shared<CffCoilHatOneSidedEngine>(model)));
}

// Attaches the diffusion operator with the magnetic model's conductivity tensor and the load of
// the unit-voltage current density. It attaches nothing, without an error, when the simulation has
// no transient magnetic model, so a caller cannot take the presence of the forms for granted.
void attachFormsOpenSolidCoil(ExcitationCoilModel const& model, WeakFormManager& manager,
                              CoilSpecification const& coil) {
    // The first transient magnetic model of the simulation, in the manager's order.
    std::shared_ptr<TimeDomainMagnetic::TimeDomainMagneticModel const> magnetic;
    if (Simulation::hasInstance())
        if (ModelManager const* models = Simulation::getInstance()->getModelManager())
            for (auto const& candidate : models->getModelsInRunOrder())
                if ((magnetic = std::dynamic_pointer_cast<TimeDomainMagnetic::TimeDomainMagneticModel const>(
                         candidate)))
                    break;
    if (!magnetic) return;
    manager.addForm<Diffusion>(
        "CoilHelper::OpenSolidCoilGradGammaGrad", coil.getMarker(), Flags::None,
        std::shared_ptr<fem::MatrixCoefficient const>(
            std::make_shared<TimeDomainMagnetic::CffElectricConductivity::CffEngine>(*magnetic)));
    manager.addForm<GradientLoad>("CoilHelper::OpenSolidCoilUnitCurrent", coil.getMarker(),
                                  std::shared_ptr<fem::VectorCoefficient const>(
                                      std::make_shared<CffCoilUnitPotentialCurrentEngine>(model, *magnetic)));
}

// Lists the dofs a potential solve holds. The dofs outside the coil are held because their rows
// contain nothing but the zeros of the pattern form. A problem driven by currents alone also
// leaves the potential free up to a constant in every connected piece, so one dof is held as
// reference: one per group with `perGroup`, which takes precedence, or one for the coil with
// `single`. With both false the caller has to supply the reference, as the terminal voltages do.
fem::Array<int> getNonCoilDofs(ExcitationCoilModel const& model, CoilSpecification const& coil, bool single,
                               bool perGroup) {
    fem::FiniteElementSpace const& space = model.getFeSpace();
    std::unordered_set<int> fixed = DofExtraction::getVolumeDofsComplement(space, coil.getMarker());
    if (perGroup && !coil.getGroupIds().empty()) {
        fem::Mesh& mesh = parMesh(model);
        auto const groups = fieldOf<VarCoilGroup>(&mesh);
        fem::Array<int> dofs;
        for (int g : coil.getGroupIds()) {
            int pick = -1;
            for (int element : MeshIteratorCell(mesh, coil.getMarker())) {
                if (static_cast<int>(groups.at(element)) != g) continue;
                space.GetElementDofs(element, dofs);
                for (int d : dofs)
                    if (d != -1) {
                        // The finite element library codes a reversed dof d as −1 − d; the same
                        // expression undoes it, so −4 gives dof 3.
                        pick = d >= 0 ? d : -1 - d;
                        break;
                    }
                if (pick >= 0) break;
            }
            // A group id without a dof means that the ids in the coil and the group field no
            // longer belong together, for example after a mesh change without a new
            // assignCoilGroups.
            if (pick < 0) throw std::runtime_error("No dof found inside coil group!");
            fixed.insert(pick);
        }
    } else if (single) {
        fixed.insert(DofExtraction::fixSingleDof(space, coil.getMarker()));
    }
    // The lists above hold local dofs, while the solvers expect true dofs.
    return toArray(DofExtraction::localDofsToTrueDofs(space, fixed));
}

} // namespace CoilHelper

// ---- potential solves
// -----------------------------------------------------------------------------------------

namespace ExcitationCoilSolver {

// Sets the eddy current suppression per coil: 1 throughout a stranded coil, and for an open solid
// coil with the Source drive method either 0 under a voltage or a layer at the inflow terminal.
// Coils of other kinds are skipped and keep the values the field already has.
void markEddySuppressionLayer(ExcitationCoilModel const& model, Coils const& coils) {
    Mesh const& mesh = model.getMesh();
    fem::Mesh& fmesh = *mesh.getParMesh();
    for (auto const& coil : coils) {
        if (dynamic_cast<CoilTypeStranded const*>(coil->getType().get())) {
            auto field = MeshFieldManager::get<Common::VarEddyCurrentSuppression>(&fmesh);
            fill(mesh, field, coil->getMarker(), 1.0);
            continue;
        }
        auto const* solid = dynamic_cast<CoilTypeSolid const*>(coil->getType().get());
        auto const* open = dynamic_cast<CoilTopologyOpen const*>(coil->getTopology().get());
        // The layer is painted from the In faces, so a coil without terminals or with another
        // drive method has no part in it.
        if (!solid || !open || solid->getDriveMethod() != CoilTypeSolid::DriveMethod::Source) continue;
        if (dynamic_cast<CoilExcitationVoltage const*>(coil->getExcitation().get())) {
            // A voltage drives the conductor as a whole, whatever its drive method: its eddy currents are
            // part of the current through its terminals, none suppressed.
            auto field = MeshFieldManager::get<Common::VarEddyCurrentSuppression>(&fmesh);
            fill(mesh, field, coil->getMarker(), 0.0);
            continue;
        }
        // The skin layer at the inflow terminal: the coil's cells with a vertex on an In face. The coil's
        // other cells are cleared first: after a refinement the field holds the coarse cells' layer, which
        // the refined layer (one fine cell thick) does not cover.
        auto field = MeshFieldManager::get<Common::VarEddyCurrentSuppression>(&fmesh);
        fill(mesh, field, coil->getMarker(), 0.0);
        // Must follow the clearing above, or the paint would be wiped out again.
        SkinLayerFunction(open->getInMarker(), mesh).paintVar(field, coil->getMarker());
    }
}

// Computes the final current-driven potential of each coil, using the conductivities in the mesh
// field. An open coil is corrected from its present potential; a closed one is solved anew from
// its hat and scaled to one ampere. `potential` and `hat` have to be the model's own, since the
// engines that form the load and measure the current read them through the model. A solve that
// misses the tolerance does not stop the run.
void solveCoilPotential(ExcitationCoilModel const& model, GfCoilPotential& potential, GfCoilHatFunction& hat,
                        Coils const& coils, double tolerance) {
    // The negated comparison also catches NaN, which would pass a test for tolerance <= 0.
    if (!(tolerance > 0.0) || !std::isfinite(tolerance))
        throw std::invalid_argument(
            fmt::format("ExcitationCoilSolver::solveCoilPotential: the tolerance must be positive and finite "
                        "(got {}).",
                        tolerance));
    fem::FiniteElementSpace& space = potential.getSpace();
    fem::Mesh& mesh = parMesh(model);
    auto const settings = settingsNamed("ExcitationCoil::Coil Potential Calculation", tolerance, 2000, false);
    for (auto const& coil : coils) {
        // A fresh variable per coil, so neither a start value nor a held value of the previous
        // coil enters this solve.
        GfCoilPotentialResidual residual(space);
        auto manager = CoilHelper::newCoilFormManager(space);
        auto const* open = dynamic_cast<CoilTopologyOpen const*>(coil->getTopology().get());
        auto const* closed = dynamic_cast<CoilTopologyClosed const*>(coil->getTopology().get());
        if (open)
            CoilHelper::attachFormsOpenCoil(model, *manager, *coil, *open);
        else if (closed)
            ClosedCoilCalculations::setupClosedCoilCut(model, *coil, *closed);
        else
            throw std::runtime_error("Unknown coil topology!");
        // An open coil of several pieces needs a reference dof in each, as the pieces are not
        // connected; otherwise a single one will do.
        fem::Array<int> const essential =
            CoilHelper::getNonCoilDofs(model, *coil, true, open && coil->getGroupIds().size() > 1);
        // The closed coil takes its own route, where matrix and hat load are integrated on the
        // same points. The form manager made above is used by the open coil alone.
        if (closed) {
            StrandedCoilHelper::solveClosedCoilPotential(model, *coil, space, residual.getGridFunction(),
                                                         essential, settings);
        } else {
            manager->getField(0).assembleAndFinalize();
            CoilHelper::solveOnRegion(*manager, residual, essential, settings);
        }
        // Writing back is confined to the dofs of this coil's cells, so the potentials of the
        // coils solved before stay as they are.
        std::unordered_set<int> const dofs = DofExtraction::getVolumeDofs(space, coil->getMarker());
        fem::GridFunction& phi = potential.getGridFunction();
        fem::GridFunction const& r = residual.getGridFunction();
        // An open coil's solve corrects the potential it starts from (its load is that potential's
        // residual); a closed coil's solves the whole potential from its hat.
        for (int d : dofs) {
            int const k = d >= 0 ? d : -1 - d;
            phi(k) = closed ? r(k) : phi(k) + r(k);
        }
        if (!closed) continue;
        // Measured after the new potential is in place, because the density engine reads the
        // model's potential. Measuring earlier would give the current of the old one.
        double const current =
            ClosedCoilCalculations::normalizeElectricCurrent(mesh, *coil, coil->getMarker(), model);
        // Besides NaN and infinity this refuses values so small that their reciprocal could
        // overflow; at 1e-300 the scale is still a finite 1e300.
        if (!std::isfinite(current) || std::abs(current) < 1e-300)
            throw std::runtime_error(fmt::format(
                "ExcitationCoilModel: the potential of closed coil '{}' carries {} A through its cut; check "
                "its "
                "centre and direction (the cut must cross the conductor once, across the current path).",
                coil->getName(), current));
        // The density is the sum of −σ_e ∇φ and c_e ∇h, so both parts need the same factor. A
        // measured 4 A gives 0.25 for the potential and the hat, after which the cut carries 1 A.
        // Scaling one of them alone would destroy the balance that makes the density
        // divergence-free.
        double const scale = 1.0 / current;
        for (int d : dofs) {
            int const k = d >= 0 ? d : -1 - d;
            phi(k) *= scale;
        }
        fem::GridFunction& h = hat.getGridFunction();
        for (int d : DofExtraction::getVolumeDofs(hat.getSpace(), coil->getMarker())) {
            int const k = d >= 0 ? d : -1 - d;
            h(k) *= scale;
        }
    }
}

// Solves, for every solid coil, the potential that is 0 on the In and 1 on the Out terminal, with
// the conductivity tensor of the coupled magnetic model. No source acts: the terminal values alone
// drive the solution. A uniform straight bar of length L gets u = x/L. A solve that does not
// converge throws before the coil's values are written.
void solveUnitPotential(ExcitationCoilModel const& model, GfUnitSourceElectricPotential& unit,
                        Coils const& coils) {
    fem::FiniteElementSpace& space = unit.getSpace();
    auto const settings = settingsNamed("ExcitationCoil::Unit Voltage Potential", 1e-12, 2000, true);
    for (auto const& coil : coils) {
        if (!dynamic_cast<CoilTypeSolid const*>(coil->getType().get())) continue;
        auto const* open = dynamic_cast<CoilTopologyOpen const*>(coil->getTopology().get());
        if (!open)
            throw std::runtime_error(
                fmt::format("Only open coils are supported as solid coils: solid coil '{}' is closed (its "
                            "terminal voltage needs an In and an Out terminal).",
                            coil->getName()));
        GfCoilPotentialResidual residual(space);
        auto manager = CoilHelper::newCoilFormManager(space);
        // No single reference dof is asked for, since the terminal values already set the level of
        // the potential.
        fem::Array<int> essential =
            CoilHelper::getNonCoilDofs(model, *coil, false, coil->getGroupIds().size() > 1);
        std::shared_ptr<fem::MatrixCoefficient const> sigma =
            coupled_conductivity(fmt::format("solid coil '{}'", coil->getName()));
        manager->addForm<Diffusion>("CrossSectionHelper::GradGammaGrad", coil->getMarker(), Flags::None,
                                    sigma);
        fem::GridFunction& r = residual.getGridFunction();
        // Holds the dofs of a terminal and writes their value into the start vector. Both halves
        // are needed: the solver leaves a listed dof at the value it finds there, and carries that
        // value over to the free rows.
        auto fixTerminal = [&](Marker const& terminal, double value) {
            fem::ConstantCoefficient constant(value);
            fem::Array<int> const& flags = terminal.getMarker();
            fem::Array<int> list;
            space.GetEssentialTrueDofs(flags, list);
            r.ProjectBdrCoefficient(constant, flags);
            // A dof may now be listed twice. EquilibrationSolver turns the list into flags per
            // dof, so a repetition changes nothing there.
            essential.Append(list);
        };
        fixTerminal(open->getInMarker(), 0.0);
        fixTerminal(open->getOutMarker(), 1.0);
        manager->getField(0).assembleAndFinalize();
        CoilHelper::solveOnRegion(*manager, residual, essential, settings);
        fem::GridFunction& u = unit.getGridFunction();
        for (int d : DofExtraction::getVolumeDofs(space, coil->getMarker())) {
            int const k = d >= 0 ? d : -1 - d;
            u(k) = r(k); // a coil's own dofs are set, not added to what a mesh change carried over
        }
    }
}

// Builds a potential that is 1 on the In terminals of the open coils and 0 on the other dofs.
// Nothing is solved: the boundary values are projected onto a cleared field. Closed coils have no
// terminal and contribute nothing.
void calculateGeneralizedSourcePotential(GfGeneralizedSourcePotential& potential, Coils const& coils) {
    fem::GridFunction& gf = potential.getGridFunction();
    gf = 0.0;
    for (auto const& coil : coils) {
        auto const* open = dynamic_cast<CoilTopologyOpen const*>(coil->getTopology().get());
        if (!open) continue;
        fem::ConstantCoefficient one(1.0);
        gf.ProjectBdrCoefficient(one, open->getInMarker().getMarker());
    }
}

} // namespace ExcitationCoilSolver

namespace StrandedCoilHelper {

namespace {
/// The rule on which the magnetic models' source forms integrate a coil's current density against the edge
/// functions of order p (the general linear forms' rule: order 2p + 1 plus the order of the cell's
/// Jacobian determinant; the potential's space has the edge space's order p).
fem::IntegrationRule const& loadRule(fem::FiniteElement const& fe, fem::ElementTransformation const& T) {
    return ostrel::Core::WeakForms::forms_detail::defaultRule(fe, fe, T, 1, 0);
}
} // namespace

// Prepares a diffusion matrix that can be refilled quickly for new conductivities. The
// conductivity is one number per cell, so every element matrix is that number times a fixed
// matrix. The constructor stores the fixed matrices and the place of each entry; refresh() is then
// a weighted sum without any integration. Rows of dofs outside the marked cells stay empty, which
// EquilibrationSolver uses to recognise them.
ConductivityLaplacian::ConductivityLaplacian(fem::FiniteElementSpace& space, Marker const& marker) {
    fem::Mesh& mesh = *space.GetMesh();
    int const n = space.GetVSize();
    for (int element : MeshIteratorCell(mesh, marker))
        cells.push_back(element);
    std::size_t const count = cells.size();
    // The dofs of every cell (a reversed dof turns the signs of its row and column).
    std::vector<int> dofStart(count + 1, 0);
    std::vector<int> dofs;
    std::vector<double> signs;
    fem::Array<int> local;
    for (std::size_t c = 0; c < count; ++c) {
        space.GetElementVDofs(cells[c], local);
        for (int d : local) {
            // Index and sign are kept apart: the index places the entry, and the product of two
            // signs corrects the element matrix further down.
            dofs.push_back(d >= 0 ? d : -1 - d);
            signs.push_back(d >= 0 ? 1.0 : -1.0);
        }
        dofStart[c + 1] = static_cast<int>(dofs.size());
    }
    // The cells of every dof, then the columns of every row: the dofs of the row's cells, sorted.
    std::vector<int> cellStart(static_cast<std::size_t>(n) + 1, 0);
    // Counting into slot d + 1 lets the running sum below turn counts into offsets in place. For
    // the dofs {0, 1, 1, 2} the counts are [0, 1, 2, 1] and the offsets [0, 1, 3, 4], so the cells
    // of dof 1 occupy places 1 and 2.
    for (int d : dofs)
        ++cellStart[static_cast<std::size_t>(d) + 1];
    for (int i = 0; i < n; ++i)
        cellStart[static_cast<std::size_t>(i) + 1] += cellStart[static_cast<std::size_t>(i)];
    std::vector<int> cellsOfDof(dofs.size());
    {
        // Write cursors, one per dof. They advance as cells are entered, which is why they are a
        // copy: the offsets in cellStart are still needed to walk the rows.
        std::vector<int> fill(cellStart.begin(), cellStart.end() - 1);
        for (std::size_t c = 0; c < count; ++c)
            for (int k = dofStart[c]; k < dofStart[c + 1]; ++k)
                cellsOfDof[static_cast<std::size_t>(fill[static_cast<std::size_t>(dofs[k])]++)] =
                    static_cast<int>(c);
    }
    std::vector<int> rowStart(static_cast<std::size_t>(n) + 1, 0);
    std::vector<int> columns;
    // Holds the last row that took column j. Comparing with the current row number removes
    // duplicates from neighbouring cells without clearing the array for each row.
    std::vector<int> seen(static_cast<std::size_t>(n), -1);
    for (int i = 0; i < n; ++i) {
        std::size_t const first = columns.size();
        for (int k = cellStart[static_cast<std::size_t>(i)]; k < cellStart[static_cast<std::size_t>(i) + 1];
             ++k) {
            std::size_t const c = static_cast<std::size_t>(cellsOfDof[static_cast<std::size_t>(k)]);
            for (int m = dofStart[c]; m < dofStart[c + 1]; ++m) {
                int const j = dofs[static_cast<std::size_t>(m)];
                if (seen[static_cast<std::size_t>(j)] == i) continue;
                seen[static_cast<std::size_t>(j)] = i;
                columns.push_back(j);
            }
        }
        // The binary search that places the element entries needs sorted columns, and the matrix
        // made at the end is declared sorted.
        std::sort(columns.begin() + static_cast<std::ptrdiff_t>(first), columns.end());
        rowStart[static_cast<std::size_t>(i) + 1] = static_cast<int>(columns.size());
    }
    // Every cell's entries: their places among the values and the element matrices of unit conductivity,
    // integrated on the rule of the magnetic models' loads of the coil's current.
    entryStart.assign(count + 1, 0);
    Diffusion::MyIntegrator integrator(1);
    fem::DenseMatrix element;
    for (std::size_t c = 0; c < count; ++c) {
        int const first = dofStart[c];
        int const size = dofStart[c + 1] - first;
        fem::FiniteElement const& fe = *space.GetFE(cells[c]);
        fem::ElementTransformation& T = *mesh.GetElementTransformation(cells[c]);
        // The rule has to match that of the loads. A discrete current density is weakly
        // divergence-free on the points the matrix was integrated on; on other points its test
        // against a gradient would leave a quadrature error that no solver tolerance removes.
        integrator.SetIntRule(&loadRule(fe, T));
        integrator.AssembleElementMatrix(fe, T, element);
        for (int a = 0; a < size; ++a) {
            int const row = dofs[static_cast<std::size_t>(first + a)];
            auto const begin = columns.begin() + rowStart[static_cast<std::size_t>(row)];
            auto const end = columns.begin() + rowStart[static_cast<std::size_t>(row) + 1];
            for (int b = 0; b < size; ++b) {
                // The column is certain to be found: the row was filled with the dofs of every
                // cell that contains it, this one included.
                auto const place = std::lower_bound(begin, end, dofs[static_cast<std::size_t>(first + b)]);
                positions.push_back(static_cast<int>(place - columns.begin()));
                // One value and one place per pair of cell dofs: a cell with 4 dofs stores 16. The
                // memory grows with the square of the dofs per cell, in exchange for cheap
                // refreshes.
                stiffness.push_back(signs[static_cast<std::size_t>(first + a)] *
                                    signs[static_cast<std::size_t>(first + b)] * element(a, b));
            }
        }
        entryStart[c + 1] = static_cast<int>(positions.size());
    }
    // Raw arrays because the sparse matrix takes them over and deletes them, as the first two
    // flags below tell it. At least one element is allocated, so the pointers are valid for a coil
    // without cells too.
    auto* I = new int[static_cast<std::size_t>(n) + 1];
    auto* J = new int[std::max<std::size_t>(columns.size(), 1)];
    auto* values = new double[std::max<std::size_t>(columns.size(), 1)];
    std::copy(rowStart.begin(), rowStart.end(), I);
    std::copy(columns.begin(), columns.end(), J);
    std::fill(values, values + columns.size(), 0.0);
    matrix = std::make_unique<fem::SparseMatrix>(I, J, values, n, n, true, true, true);
}

ConductivityLaplacian::~ConductivityLaplacian() = default;

// Refills the values for one conductivity per cell, indexed by cell number. Two cells that share
// an entry with stiffness 0.5 each and have conductivities 1 and 0.2 give 0.6. The matrix object
// and its pattern stay the same, so references to it remain valid and see the new numbers. If a
// conductivity is not finite, the exception leaves the matrix partly filled.
void ConductivityLaplacian::refresh(fem::GridFunction const& conductivity) {
    double* values = matrix->GetData();
    // Entries are accumulated, so without this the values of the previous pass would add up with
    // the new ones.
    std::fill(values, values + matrix->NumNonZeroElems(), 0.0);
    for (std::size_t c = 0; c < cells.size(); ++c) {
        double const sigma = conductivity(cells[c]);
        if (!std::isfinite(sigma))
            throw std::runtime_error(
                fmt::format("ConductivityLaplacian: the conductivity of cell {} is {}.", cells[c], sigma));
        for (int k = entryStart[c]; k < entryStart[c + 1]; ++k)
            values[positions[static_cast<std::size_t>(k)]] += sigma * stiffness[static_cast<std::size_t>(k)];
    }
}

namespace {

/// The potential solves of one coil's equilibration on the coil's free dofs (the dofs of its cells that are
/// not held; a held dof keeps its value, every other dof is left alone), conjugate gradients under
/// BoomerAMG plus the line-block smoother as SolverAmg with the same settings solves them. The matrices of
/// the passes share their pattern and differ only by the adjusted conductivities: the reduced pattern is
/// made once and takes the values of every pass; the preconditioner built on one pass's matrix (a copy it
/// keeps) serves the next passes, and is built again on the next pass when one needs more than twice the
/// iterations of the pass that built it.
///
/// Every solve starts from the variable's values and stops where a solve from zero of the load `reference`
/// would: at the relative tolerance times the preconditioned norm of that load (with the preconditioner of
/// the pass). A pass that starts near its solution so needs only the iterations its start has not already
/// done, and reaches the accuracy of a solve from zero.
class EquilibrationSolver {
public:
    // Splits the dofs into free and held ones and records where the reduced entries sit in the
    // full matrix. Example: four dofs with dof 0 held and row 3 empty give free = {1, 2} and index
    // = {−1, 0, 1, −1}. The matrix is kept by reference: it has to outlive the solver, and its
    // values may change between solves but its pattern may not.
    EquilibrationSolver(SolverAmg::Settings settings, fem::SparseMatrix const& A,
                        fem::Array<int> const& essential)
        : settings(std::move(settings)), full(A) {
        int const n = A.Height();
        // Flags instead of a search in the list, which also makes repeated entries harmless.
        std::vector<char> held(static_cast<std::size_t>(n), 0);
        for (int k = 0; k < essential.Size(); ++k)
            held[static_cast<std::size_t>(essential[k])] = 1;
        std::vector<int> index(static_cast<std::size_t>(n), -1);
        for (int i = 0; i < n; ++i)
            if (A.RowSize(i) > 0 && !held[static_cast<std::size_t>(i)]) {
                index[static_cast<std::size_t>(i)] = static_cast<int>(free.size());
                free.push_back(i);
            }
        int const* I = A.GetI();
        int const* J = A.GetJ();
        std::vector<int> rows(1, 0);
        std::vector<int> columns;
        for (std::size_t r = 0; r < free.size(); ++r) {
            int const i = free[r];
            for (int k = I[i]; k < I[i + 1]; ++k) {
                int const j = J[k];
                // An entry between free dofs goes into the reduced matrix. One in a held column is
                // noted for the load, since its unknown is already given.
                if (index[static_cast<std::size_t>(j)] >= 0) {
                    columns.push_back(index[static_cast<std::size_t>(j)]);
                    gather.push_back(k);
                } else if (held[static_cast<std::size_t>(j)]) {
                    coupling.push_back({static_cast<int>(r), k, j});
                }
            }
            rows.push_back(static_cast<int>(columns.size()));
        }
        // These arrays become the property of the reduced matrix, which deletes them.
        auto* rI = new int[rows.size()];
        auto* rJ = new int[std::max<std::size_t>(columns.size(), 1)];
        auto* values = new double[std::max<std::size_t>(columns.size(), 1)];
        std::copy(rows.begin(), rows.end(), rI);
        std::copy(columns.begin(), columns.end(), rJ);
        std::fill(values, values + columns.size(), 0.0);
        int const m = static_cast<int>(free.size());
        reduced = std::make_unique<fem::SparseMatrix>(rI, rJ, values, m, m, true, true, true);
    }

    /// Solves the full matrix's system for the load `b` on the free dofs of `x`, from their values in it.
    /// `reference`: the load whose solve from zero the stopping criterion follows; null for the pass's own
    /// load, empty to keep the pass's own load in it for the later passes.
    bool solve(fem::Vector const& b, fem::Vector& x, fem::Vector* reference) {
        int const m = static_cast<int>(free.size());
        double const* a = full.GetData();
        double* values = reduced->GetData();
        // Copies the current values into the fixed reduced pattern. This picks up what refresh()
        // wrote since the last solve, without a call that announces the change.
        for (std::size_t k = 0; k < gather.size(); ++k)
            values[k] = a[gather[k]];
        fem::HypreParMatrix const A(*reduced);
        fem::HypreParVector X(m);
        fem::HypreParVector B(m);
        for (int r = 0; r < m; ++r) {
            X(r) = x(free[static_cast<std::size_t>(r)]);
            B(r) = b(free[static_cast<std::size_t>(r)]);
        }
        // Moves the held values to the right-hand side. With an entry of −2 towards an Out
        // terminal dof held at 1, the load of the free row grows by 2. This is how the terminal
        // voltages enter a system that has no other load.
        for (Coupling const& c : coupling)
            B(c.row) -= a[c.entry] * x(c.column);
        bool const built = !preconditioner || stale;
        if (built) build(A);
        // With an empty reference the first pass deposits its load there, and later passes that
        // hand in the same vector are measured against it.
        if (reference && reference->Size() == 0) *reference = B;
        fem::Vector const& load = reference ? *reference : static_cast<fem::Vector const&>(B);
        // The reference is in the reduced numbering, so a vector from another coil's solver does
        // not fit.
        if (load.Size() != B.Size())
            throw std::logic_error(fmt::format("{}: the reference load has {} entries, the system {}.",
                                               settings.owner, load.Size(), B.Size()));
        fem::Vector preconditioned(load.Size());
        preconditioner->Mult(load, preconditioned);
        // The norm is √(b·Pb) with P the preconditioner, the measure in which conjugate gradients
        // tests its residual. The bound at 0 keeps a small negative rounding result from turning
        // into NaN.
        double const loadNorm = std::sqrt(std::max(load * preconditioned, 0.0));
        if (!std::isfinite(loadNorm))
            throw std::runtime_error(
                fmt::format("{}: the preconditioned norm of the load is {}.", settings.owner, loadNorm));
        fem::CGSolver cg;
        // Starts from X instead of clearing it. A warm start, and the correction scheme built on
        // it, would otherwise gain nothing.
        cg.iterative_mode = true;
        // The relative test is off because it would refer to the residual at the start, which
        // shrinks as the start improves. The limit is absolute instead: a load norm of 3 and a
        // tolerance of 1e-8 stop at 3e-8, whether the start is zero or nearly the solution.
        cg.SetRelTol(0.0);
        cg.SetAbsTol(std::max(settings.relativeTolerance * loadNorm, settings.absoluteTolerance));
        cg.SetMaxIter(settings.maxIterations);
        cg.SetPrintLevel(0);
        cg.SetOperator(A);
        cg.SetPreconditioner(*preconditioner);
        std::string const name = "SolverAmg '" + settings.name + "'";
        try {
            cg.Mult(B, X);
        } catch (fem::SolverBreakdown const& e) {
            // hypre keeps its error state globally, so it is cleared before the exception leaves;
            // a later, unrelated solve would otherwise meet this one's errors.
            ostrel::Numerics::reportAndClearHypreErrors(name.c_str());
            throw std::runtime_error(fmt::format("{}: the linear solve broke down at iteration {}: {} is {}.",
                                                 settings.owner, e.Iteration(), e.Quantity(), e.Value()));
        }
        ostrel::Numerics::failOnHypreErrors(settings.owner + ": " + name, true);
        // Checked before anything is copied back, so a failed solve leaves the caller's x as it
        // was.
        for (int r = 0; r < m; ++r)
            if (!std::isfinite(X(r)))
                throw std::runtime_error(
                    fmt::format("{}: the linear solve gave a solution that is not finite (entry {} is {}).",
                                settings.owner, free[static_cast<std::size_t>(r)], X(r)));
        // At least 1, since a start that is already good enough needs no iteration and twice 0
        // would condemn the preconditioner at the next pass. Example: built with 12 iterations, it
        // is kept after a pass of 24 and marked stale after one of 25.
        if (built) builtIterations = std::max(cg.GetNumIterations(), 1);
        stale = cg.GetNumIterations() > 2 * builtIterations;
        for (int r = 0; r < m; ++r)
            x(free[static_cast<std::size_t>(r)]) = X(r);
        ostrel::Numerics::handleConvergencePolicy(cg.GetConverged(), settings.convergencePolicy,
                                                  settings.name);
        iterations = cg.GetNumIterations();
        return cg.GetConverged();
    }

    /// The iterations of the last solve.
    int lastIterations() const { return iterations; }

    /// The dofs the solves change.
    std::vector<int> const& getFreeDofs() const { return free; }

private:
    /// Handing the preconditioner to a Krylov method sets no operator on the one kept here.
    class Kept : public fem::Solver {
    public:
        explicit Kept(fem::Solver const& inner) : fem::Solver(inner.Height(), inner.Width()), inner(inner) {}
        void Mult(fem::Vector const& x, fem::Vector& y) const override { inner.Mult(x, y); }
        // Does nothing, because the operator offered here is the matrix of the current pass, a
        // local of solve() that is gone when it returns. Passing it on would tie the kept
        // preconditioner to a dead matrix and discard its setup.
        void SetOperator(fem::Operator const&) override {}

    private:
        fem::Solver const& inner;
    };

    /// A free row's entry in a held column: moved to the load with the held value.
    struct Coupling {
        int row;    // the free row (reduced numbering)
        int entry;  // the entry's place among the full matrix's values
        int column; // the held dof
    };

    // Builds the preconditioner on its own copy of the matrix, which it refers to for as long as
    // it is used. The additive sum joins multigrid and line blocks.
    void build(fem::HypreParMatrix const& A) {
        // Released from the outside in: the wrapper refers to the sum, the sum to both parts, and
        // these to the matrix. The old matrix may go only when nothing refers to it any more.
        preconditioner.reset();
        sum.reset();
        lines.reset();
        amg.reset();
        matrix = std::make_unique<fem::HypreParMatrix>(A);
        amg = std::make_unique<fem::HypreBoomerAMG>(*matrix);
        amg->error_mode = 2;
        ostrel::HypreSettings hypre;
        hypre.printLevel = 0;
        hypre.relaxType = ostrel::HypreSettings::L1JacobiRelaxation;
        hypre.apply(*amg);
        lines = std::make_unique<ostrel::Numerics::LineBlockSmoother>(*matrix, settings.lineThreshold, 32);
        sum = std::make_unique<ostrel::SumPrec>(*amg, *lines);
        preconditioner = std::make_unique<Kept>(*sum);
        stale = false;
    }

    SolverAmg::Settings settings;
    // Not owned; see the constructor for how long it must live.
    fem::SparseMatrix const& full;
    std::vector<int> free;   // reduced index → dof
    std::vector<int> gather; // reduced entry → the full matrix's entry
    std::vector<Coupling> coupling;
    // The pattern is fixed at construction; the values are those of the last solve.
    std::unique_ptr<fem::SparseMatrix> reduced;
    std::unique_ptr<fem::HypreParMatrix> matrix; // the matrix the preconditioner was built on
    std::unique_ptr<fem::HypreBoomerAMG> amg;
    std::unique_ptr<ostrel::Numerics::LineBlockSmoother> lines;
    std::unique_ptr<ostrel::SumPrec> sum;
    std::unique_ptr<Kept> preconditioner;
    int builtIterations = 1;
    bool stale = false;
    int iterations = 0;
};

} // namespace

} // namespace StrandedCoilHelper

namespace CoilHelper {

namespace {
// Atomic, so that switching and reading from different threads is well defined.
std::atomic<bool> regionSolves{true};
} // namespace

// Switches the region solves on or off and returns the previous state, which lets a caller restore
// it afterwards.
bool setRegionSolves(bool on) {
    return regionSolves.exchange(on);
}

// Solves the assembled system of a manager on the free dofs of one coil. The variable supplies
// both the start values and the held values, so boundary values have to be in it before the call.
// A system that does not meet the conditions below goes to SolverAmg with the same settings.
void solveOnRegion(WeakFormManager const& manager, GfVariable& variable, fem::Array<int> const& essential,
                   SolverAmg::Settings const& settings) {
    WeakFormField& field = manager.getField(0);
    fem::BilinearForm& a = field.getBilinearForm();
    fem::FiniteElementSpace const& space = *a.FESpace();
    fem::GridFunction& x = variable.getGridFunction();
    // The system as the library forms it where the space has constraints of its own or the form keeps no
    // assembled matrix.
    if (!regionSolves.load() || !a.HasSpMat() || a.StaticCondensationIsEnabled() ||
        space.GetConformingProlongation() != nullptr || a.SpMat().Height() != x.Size() ||
        field.getLinearForm().Size() != x.Size()) {
        SolverAmg::solve(manager, variable, essential, settings);
        return;
    }
    StrandedCoilHelper::EquilibrationSolver solver(settings, a.SpMat(), essential);
    // Works on a copy: if the solve throws or its failure is not accepted, the variable keeps its
    // old values. Without failOnNonConvergence an unconverged result is still written.
    fem::Vector solution(x);
    bool const converged = solver.solve(field.getLinearForm(), solution, nullptr);
    if (!converged && settings.failOnNonConvergence)
        throw std::runtime_error(fmt::format("{}: the linear solve did not converge within {} iterations "
                                             "(relative tolerance {:.1e}); nothing is changed.",
                                             settings.owner, solver.lastIterations(),
                                             settings.relativeTolerance));
    x = solution;
}

} // namespace CoilHelper

namespace StrandedCoilHelper {

// Solves the whole potential of a closed coil for the present conductivities and the present hat.
// setupClosedCoilCut has to run first, since the cut marker and the hat are read here. The result
// is not normalised; the caller measures the current and scales.
void solveClosedCoilPotential(ExcitationCoilModel const& model, CoilSpecification const& coil,
                              fem::FiniteElementSpace& space, fem::GridFunction& result,
                              fem::Array<int> const& essential, SolverAmg::Settings const& settings) {
    fem::Mesh& mesh = parMesh(model);
    ConductivityLaplacian laplacian(space, coil.getMarker());
    laplacian.refresh(*fieldOf<VarCoilConductivity>(&mesh).gridFunction);
    // The hat's load ∫ c_e ∇h·∇v, on the same rule.
    fem::Vector load(space.GetVSize());
    load = 0.0;
    CffCoilHatOneSidedEngine const hat(model);
    auto const cut = fieldOf<VarClosedCoilCutMarker>(&mesh);
    fem::Array<int> dofs;
    fem::DenseMatrix dshape, gradient;
    fem::Vector q(3), local;
    for (int element : MeshIteratorCell(mesh, coil.getMarker())) {
        // The hat gradient counts on cut cells only, so the other cells add nothing to the load.
        if (cut.at(element) == 0.0) continue;
        fem::FiniteElement const& fe = *space.GetFE(element);
        fem::IsoparametricTransformation T;
        mesh.GetElementTransformation(element, &T);
        int const nd = fe.GetDof();
        // Sized per cell, because a mesh of mixed cell shapes changes the number of dofs from one
        // to the next.
        dshape.SetSize(nd, fe.GetDim());
        gradient.SetSize(nd, 3);
        local.SetSize(nd);
        local = 0.0;
        fem::IntegrationRule const& rule = loadRule(fe, T);
        for (int k = 0; k < rule.GetNPoints(); ++k) {
            fem::IntegrationPoint const& ip = rule.IntPoint(k);
            T.SetIntPoint(&ip);
            fe.CalcDShape(ip, dshape);
            // Multiplying the reference derivatives by the inverse Jacobian gives the gradients in
            // space, one row per shape function. AddMult then adds weight·∇v·q to each dof.
            fem::Mult(dshape, T.InverseJacobian(), gradient);
            const_cast<CffCoilHatOneSidedEngine&>(hat).Eval(q, T, ip);
            gradient.AddMult(q, local, ip.weight * T.Weight());
        }
        space.GetElementVDofs(element, dofs);
        load.AddElementVector(dofs, local);
    }
    EquilibrationSolver solver(settings, laplacian.getMatrix(), essential);
    // Sets the start and also the held values: the dofs outside the coil and the reference dof are
    // 0.
    result = 0.0;
    bool const converged = solver.solve(load, result, nullptr);
    if (!converged && settings.failOnNonConvergence)
        throw std::runtime_error(fmt::format("{}: the linear solve did not converge within {} iterations "
                                             "(relative tolerance {:.1e}); nothing is changed.",
                                             settings.owner, solver.lastIterations(),
                                             settings.relativeTolerance));
}

// One step towards a uniform current density in a winding. The target magnitude is 1/S with S the
// cross-section of the cell, and the update reduces to σ/(S·|j|). With S = 0.01 the target is 100:
// a cell at 80 goes from 1 to 1.25, one at 200 from 1 to 0.5, and after division by the largest
// they hold 1 and 0.4. The cross-sections must have been computed before, and the potential must
// belong to the present conductivities.
void adjustCoilConductivity(ExcitationCoilModel const& model, CoilSpecification const& coil) {
    fem::Mesh& mesh = parMesh(model);
    auto const section = fieldOf<VarCoilCrossSection>(&mesh);
    auto conductivity = fieldOf<VarCoilConductivity>(&mesh);
    auto const cut = fieldOf<VarClosedCoilCutMarker>(&mesh);
    CffCoilPotentialFluxEngine const flux(model);
    double largest = 1.0;
    fem::Vector j(3);
    for (int element : MeshIteratorCell(mesh, coil.getMarker())) {
        // On a cut cell the density also contains the hat gradient, so the potential's flux alone
        // does not show the current there. These cells keep their conductivity.
        if (cut.at(element) != 0.0) continue;
        fem::ElementTransformation* T = mesh.GetElementTransformation(element);
        fem::IntegrationPoint const& ip = fem::Geometries.GetCenter(mesh.GetElementGeometry(element));
        T->SetIntPoint(&ip);
        // The flux uses the cell's own conductivity, so it has to be taken before that value is
        // overwritten just below.
        flux.evaluate(j, *T, ip);
        double const magnitude = std::sqrt(j * j);
        double& sigma = (*conductivity.gridFunction)(element);
        sigma = (1.0 + (1.0 / section.at(element) - magnitude) / magnitude) * sigma;
        if (sigma > largest) largest = sigma;
    }
    for (int element : MeshIteratorCell(mesh, coil.getMarker())) {
        if (cut.at(element) != 0.0) continue;
        double& sigma = (*conductivity.gridFunction)(element);
        // Dividing by the largest value changes the scale of the potential but not the density of
        // the next solve, in which a common factor of the conductivity cancels. `largest` starts
        // at 1, so values already below 1 are not raised. The floor of 1e-6 limits the contrast
        // between cells and keeps the matrix from losing a cell altogether.
        double const ratio = sigma / largest;
        sigma = std::isnan(ratio) ? 1.0 : std::max(std::min(ratio, 1.0), 1e-6);
    }
}

// Alternates solves and conductivity adjustments for each stranded coil until the current spreads
// evenly over the winding. The passes are a fixed number without a test for convergence. What
// lasts is the conductivity field and the potential. It clears the whole potential at the start,
// solid coils included, so it has to run before solveCoilPotential and not after it.
void solveStrandedCoilEquilibration(ExcitationCoilModel const& model, Coils const& coils,
                                    GfCoilPotential& potential) {
    fem::FiniteElementSpace& space = potential.getSpace();
    fem::GridFunction& phi = potential.getGridFunction();
    phi = 0.0;
    fem::Mesh& mesh = parMesh(model);
    auto const conductivity = fieldOf<VarCoilConductivity>(&mesh);
    for (auto const& coil : coils) {
        if (!dynamic_cast<CoilTypeStranded const*>(coil->getType().get())) continue;
        auto const* open = dynamic_cast<CoilTopologyOpen const*>(coil->getTopology().get());
        auto const* closed = dynamic_cast<CoilTopologyClosed const*>(coil->getTopology().get());
        if (!open && !closed) continue;
        // Solved as tightly as the final coil potential: a conductivity adjusted on a loose solution would
        // carry the solver's error into every current density of the coil.
        auto const settings =
            settingsNamed(fmt::format("ExcitationCoil::Current Equilibration ({}).", coil->getName()),
                          ExcitationCoilSolver::coilPotentialTolerance, 2000, false);
        // Every pass writes the coil's own dofs only: the potentials of the coils handled before stay.
        std::unordered_set<int> const P = DofExtraction::getVolumeDofs(space, coil->getMarker());
        // Matters where coils share dofs: a value left by the previous coil would enter the load
        // of this one.
        for (int d : P)
            phi(d >= 0 ? d : -1 - d) = 0.0;
        // The load of the coil with the potential 0 (open: the terminals' unit current; closed: the hat's),
        // assembled once; the matrix takes the adjusted conductivities of every pass into one pattern.
        fem::Vector source;
        // Declared outside the block because the matrix serves all passes, while the form manager
        // ends with the block; that is why the load is copied into `source`.
        std::unique_ptr<ConductivityLaplacian> laplacian;
        {
            PerformanceTracker const scope("StrandedCoilHelper::forms");
            auto manager = CoilHelper::newCoilFormManager(space, false);
            if (open)
                CoilHelper::attachFormsOpenCoil(model, *manager, *coil, *open);
            else
                CoilHelper::attachFormsClosedCoil(model, *manager, *coil, *closed);
            manager->getField(0).setSkipBilinearFormAssembly(true);
            manager->getField(0).assembleAndFinalize();
            source = manager->getField(0).getLinearForm();
            laplacian = std::make_unique<ConductivityLaplacian>(space, coil->getMarker());
        }
        // A reference to the matrix that refresh() refills, and the same one the solver keeps. A
        // refresh is therefore all it takes for the next solve to see the new conductivities.
        fem::SparseMatrix const& A = laplacian->getMatrix();
        fem::Array<int> const essential =
            CoilHelper::getNonCoilDofs(model, *coil, true, open && coil->getGroupIds().size() > 1);
        EquilibrationSolver solver(settings, A, essential);
        fem::Vector x(phi.Size());
        fem::Vector b(phi.Size());
        auto refresh = [&] {
            PerformanceTracker const scope("StrandedCoilHelper::pass::assemble");
            laplacian->refresh(*conductivity.gridFunction);
        };
        if (open) {
            // Each pass solves for the correction of the potential from zero; its load is the residual
            // of the potential, and the first pass's load (the potential 0) the whole load of the coil.
            fem::Vector load;
            // Ten solves with eight adjustments, after passes 0 to 7. Pass 8 solves for the last
            // conductivities and pass 9 corrects the remaining residual with the matrix unchanged,
            // so potential and conductivity match at the end.
            for (int i = 0; i < 10; ++i) {
                refresh();
                b = source;
                // Subtracts what the present potential already accounts for. This needs the
                // refreshed matrix: with the old one the residual would be nearly zero and the
                // pass would correct nothing.
                A.AddMult(phi, b, -1.0);
                x = 0.0;
                {
                    PerformanceTracker const scope("StrandedCoilHelper::pass::solve");
                    // `load` is empty in the first pass and receives the full load there. Later
                    // corrections are then solved to the same absolute accuracy, not to the
                    // relative tolerance of an ever smaller residual.
                    solver.solve(b, x, &load);
                }
                for (int d : solver.getFreeDofs())
                    phi(d) += x(d);
                if (i <= 7) adjustCoilConductivity(model, *coil);
            }
            continue;
        }
        GfCoilHatFunction& hat = model.getCoilHatFunction();
        // The hat has a space of its own, with a dof numbering that need not match that of the
        // potential, so its dofs are collected separately.
        std::unordered_set<int> const H = DofExtraction::getVolumeDofs(hat.getSpace(), coil->getMarker());
        double hatScale = 1.0; // of the hat since its load was assembled
        // The passes after the first start from the last potential: its hat and potential scaled alike, it
        // solves the last pass's operator for the load of this one.
        bool first = true;
        // One pass for a closed coil: refill the matrix, solve for the present hat, store the
        // potential, measure the current, then scale potential and hat by the same factor.
        auto closedPass = [&] {
            refresh();
            b = source;
            // The load is linear in the hat, so scaling the stored load replaces a new assembly.
            // If the measured currents are 4 and then 0.5, the factor is 0.25 and then 0.5.
            b *= hatScale;
            x = 0.0;
            if (!first)
                for (int d : P) {
                    int const k = d >= 0 ? d : -1 - d;
                    x(k) = phi(k);
                }
            {
                PerformanceTracker const scope("StrandedCoilHelper::pass::solve");
                solver.solve(b, x, nullptr);
            }
            first = false;
            for (int d : P) {
                int const k = d >= 0 ? d : -1 - d;
                phi(k) = x(k);
            }
            // Reads the potential just written to phi, along with the refreshed conductivities and
            // the hat as it stood during the solve.
            double const current =
                ClosedCoilCalculations::normalizeElectricCurrent(mesh, *coil, coil->getMarker(), model);
            if (!std::isfinite(current) || std::abs(current) < 1e-300)
                throw std::runtime_error(fmt::format(
                    "ExcitationCoilModel: the potential of closed coil '{}' carries {} A through its cut; "
                    "check its "
                    "centre and direction (the cut must cross the conductor once, across the current path).",
                    coil->getName(), current));
            for (int d : P)
                phi(d >= 0 ? d : -1 - d) *= 1.0 / current;
            for (int d : H)
                hat.getGridFunction()(d >= 0 ? d : -1 - d) *= 1.0 / current;
            // Kept in step with the hat: if one were scaled without the other, the next load would
            // no longer belong to the hat that the density engine reads.
            hatScale *= 1.0 / current;
        };
        // A first solve, then eight rounds of adjusting and solving. The sequence ends with a
        // solve, so the potential belongs to the last adjusted conductivities.
        closedPass();
        for (int i = 0; i < 8; ++i) {
            adjustCoilConductivity(model, *coil);
            closedPass();
        }
    }
}

} // namespace StrandedCoilHelper

} // namespace ostrel::Electromagnetics::ExcitationCoil

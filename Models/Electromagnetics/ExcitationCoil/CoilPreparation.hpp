#pragma once
// The preparation of the coils before the magnetic solve: coil groups (connected pieces) and their
// direction signs, the cuts and hat functions of the closed coils, the conduction problems whose
// solutions carry one ampere through every coil (the coil potential) or give the potential of a unit
// terminal voltage across a solid open coil (the unit source potential), and the eddy-current
// suppression flags of the coils.
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Point.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include "Fem/general/array.hpp"

#include <map>
#include <memory>
#include <vector>

namespace fem {
class FiniteElementSpace;
class GridFunction;
class Mesh;
class SparseMatrix;
} // namespace fem
class Mesh;
class WeakFormManager;

namespace ostrel::Electromagnetics::ExcitationCoil {

class CoilSpecification;
class CoilTopologyClosed;
class CoilTopologyOpen;
class ExcitationCoilModel;
class GfCoilHatFunction;
class GfCoilPotential;
class GfGeneralizedSourcePotential;
class GfUnitSourceElectricPotential;
class VarCoilGroup;

using Coils = std::vector<std::shared_ptr<CoilSpecification>>;

namespace ClosedCoilCalculations {
/// The first cell of the marker (ascending) that contains the point; "Could not find point index" when none.
RankIndex findPointIndex(fem::Mesh& mesh, Point const& point, Marker const& marker);
/// 1 on the marker's cells cut by the plane, 0 on its other cells.
void markCutPlane(fem::Mesh& mesh, Point const& origin, Point const& normal, Marker const& marker);
/// The marked cut cell (markCutPlane) whose vertices' centre is nearest to the point; -1 when none is cut.
int nearestCutCell(fem::Mesh& mesh, Marker const& marker, Point const& point);
/// Keeps only the cut cells face-connected to the anchor's; "The anchor point cell is not cut by the
/// plane" when the anchor is not cut.
void isolateAnchorPointCellSet(fem::Mesh& mesh, Marker const& marker, RankIndex const& anchor);
/// Hat 1 on the vertices of the cut cells on the positive side of the plane, 0 on the others.
void setupHatFunction(fem::Mesh& mesh, Marker const& marker, Point const& origin, Point const& normal,
                      GfCoilHatFunction& hat);
/// The seed of a closed coil's cut: its centre nudged 1e-6 m along its direction.
Point closedCoilSeed(CoilTopologyClosed const& topology);
/// Empty when a cell of the coil holds the seed of its cut; otherwise the refusal, which keeps the text
/// "Could not find point index" and names the coil, the seed and the coil's cell nearest to it.
std::string seedOutsideCoil(fem::Mesh& mesh, CoilSpecification const& coil,
                            CoilTopologyClosed const& topology);
/// The cut set-up of a closed coil: seed nudged 1e-6 m along the direction, anchor, cut, hat.
void setupClosedCoilCut(ExcitationCoilModel const& model, CoilSpecification const& coil,
                        CoilTopologyClosed const& topology);
/// The current per turn that the coil potential and hat function carry through the coil's cut.
double normalizeElectricCurrent(fem::Mesh& mesh, CoilSpecification const& coil, Marker const& marker,
                                ExcitationCoilModel const& model);
/// Coil groups (connected pieces, per coil from 0) and direction signs (reverse-direction markers).
void assignCoilGroups(fem::Mesh& mesh, Coils const& coils);
} // namespace ClosedCoilCalculations

namespace CoilHelper {
/// A weak-form manager for a potential problem on the coil cells: with `wholeSpace` its matrix has an
/// entry on the diagonal of every dof of the space (the dofs outside the coils, all held, need a row to be
/// eliminated from); without, only the coil's cells make rows, and a solver holds the dofs without a row
/// by leaving them out of the elimination (forming the system gives an empty row a unit diagonal).
std::unique_ptr<WeakFormManager> newCoilFormManager(fem::FiniteElementSpace& space, bool wholeSpace = true);
void attachFormsOpenCoil(ExcitationCoilModel const& model, WeakFormManager& manager,
                         CoilSpecification const& coil, CoilTopologyOpen const& topology);
void attachFormsClosedCoil(ExcitationCoilModel const& model, WeakFormManager& manager,
                           CoilSpecification const& coil, CoilTopologyClosed const& topology);
/// The conduction problem of an open solid coil with the transient magnetic model's conductivity:
/// "CoilHelper::OpenSolidCoilGradGammaGrad" (∫ σ ∇u·∇v, σ the model's tensor) and
/// "CoilHelper::OpenSolidCoilUnitCurrent" (∫ J_u·∇v, J_u the current density of a unit terminal voltage)
/// on the coil's cells. Adds nothing when the simulation holds no transient magnetic model.
void attachFormsOpenSolidCoil(ExcitationCoilModel const& model, WeakFormManager& manager,
                              CoilSpecification const& coil);
/// group → the boundary attributes of the marker that touch that group (in the marker's order).
std::map<int, std::vector<int>> getBoundaryAttributesByGroup(fem::Mesh& mesh, Marker const& marker,
                                                             VarCoilGroup const& groups);
/// True dofs of the coil model's space to hold fixed: every dof outside the coil, plus one inside each
/// group (perGroup) or one inside the coil (single).
fem::Array<int> getNonCoilDofs(ExcitationCoilModel const& model, CoilSpecification const& coil, bool single,
                               bool perGroup);
/// Solves the manager's potential problem with the `essential` true dofs held at the variable's values, as
/// SolverAmg::solve does with `settings` (AMG-preconditioned conjugate gradients, the line-block smoother,
/// the same criterion), on the system of the dofs it does not hold alone: a coil's cells are a small part
/// of the mesh, and the whole space's system is mostly held rows. A space with constraints of its own goes
/// to SolverAmg::solve.
void solveOnRegion(WeakFormManager const& manager, GfVariable& variable, fem::Array<int> const& essential,
                   SolverAmg::Settings const& settings);
/// Whether solveOnRegion solves on the free dofs (true, the default) or hands every solve to
/// SolverAmg::solve; returns the previous setting (tests compare the two).
bool setRegionSolves(bool on);
} // namespace CoilHelper

namespace ExcitationCoilSolver {
void markEddySuppressionLayer(ExcitationCoilModel const& model, Coils const& coils);
/// The coil-potential solves' relative tolerance.
constexpr double coilPotentialTolerance = 1e-12;
/// The unit-current potential of every coil (open: 1 A from In to Out per group; closed: normalised
/// through the cut); `tolerance` is the solves' relative tolerance.
void solveCoilPotential(ExcitationCoilModel const& model, GfCoilPotential& potential, GfCoilHatFunction& hat,
                        Coils const& coils, double tolerance = coilPotentialTolerance);
/// The unit-voltage potential of every solid open coil: 0 on In, 1 on Out.
void solveUnitPotential(ExcitationCoilModel const& model, GfUnitSourceElectricPotential& potential,
                        Coils const& coils);
/// 1 on the In terminals of the open coils, 0 elsewhere.
void calculateGeneralizedSourcePotential(GfGeneralizedSourcePotential& potential, Coils const& coils);
} // namespace ExcitationCoilSolver

namespace StrandedCoilHelper {
/// ∫ σ ∇u·∇v over the cells of a marker, σ constant on each cell, as a matrix of the whole space with rows
/// for the dofs of those cells only. The sparsity and the element matrices of unit conductivity are
/// computed once; `refresh` rebuilds the values for new conductivities in the same pattern, without
/// visiting the geometry again.
class ConductivityLaplacian {
public:
    ConductivityLaplacian(fem::FiniteElementSpace& space, Marker const& marker);
    ~ConductivityLaplacian();
    ConductivityLaplacian(ConductivityLaplacian const&) = delete;
    ConductivityLaplacian& operator=(ConductivityLaplacian const&) = delete;

    /// Σ_e σ_e K_e with σ_e the value of the cell-wise field `conductivity` on cell e; a conductivity that is
    /// not finite is refused (naming the cell and the value).
    void refresh(fem::GridFunction const& conductivity);
    fem::SparseMatrix const& getMatrix() const { return *matrix; }

private:
    std::vector<int> cells;
    std::vector<int> entryStart;   // per cell: its first entry below
    std::vector<int> positions;    // per cell and entry: the entry's place among the matrix's values
    std::vector<double> stiffness; // per cell and entry: the element matrix of unit conductivity
    std::unique_ptr<fem::SparseMatrix> matrix;
};

/// The potential of one closed coil from its hat (set up with its cut), into `result` on the coil's dofs:
/// the matrix and the hat's load are integrated with the rule on which the magnetic models' source forms
/// integrate the coil's current against their edge functions (the potential's space has the edge space's
/// order). The current density s N (−σ_e ∇φ + c_e ∇h) is then orthogonal, on that very rule,
/// to the gradient of every function of the space: on curved cells, where no rule is exact, a current
/// integrated otherwise keeps a divergence that the vector potential's gradient part takes up (amplified by
/// the inverse of its regularisation) and the flux linkage with it. Throws when the solve does not
/// converge.
void solveClosedCoilPotential(ExcitationCoilModel const& model, CoilSpecification const& coil,
                              fem::FiniteElementSpace& space, fem::GridFunction& result,
                              fem::Array<int> const& essential, SolverAmg::Settings const& settings);
/// Shapes the conductivity of every stranded coil's potential problem so that the magnitude of its
/// current density approaches 1/S (S the cell's cross-section): alternating solves and adjustments.
void solveStrandedCoilEquilibration(ExcitationCoilModel const& model, Coils const& coils,
                                    GfCoilPotential& potential);
/// σ_e ← σ_e/(S_e |σ_e ∇φ|) on the coil's cells outside cuts, scaled by the largest and clamped to [1e-6, 1].
void adjustCoilConductivity(ExcitationCoilModel const& model, CoilSpecification const& coil);
} // namespace StrandedCoilHelper

} // namespace ostrel::Electromagnetics::ExcitationCoil

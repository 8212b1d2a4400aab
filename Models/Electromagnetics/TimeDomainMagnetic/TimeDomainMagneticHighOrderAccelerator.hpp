#pragma once
// The matrix-free p-multigrid solve of the transient magnetic model's A block at order p ≥ 2: in place of
// the assembled block it installs the matrix-free operator of order p on true dofs and a p-multigrid
// preconditioner over the orders 1 … p (Hiptmair-Chebyshev smoothing above order 1, AMS on the assembled
// order-1 level), and completes the model's Newton residual with the matrix-free action of its forms.
//
// The level operators come from one reluctivity and one mass value per mesh attribute when every material
// is a linear general material with constant coefficients (the region-constant path): mass 1e-5·ν + σ/Δt
// in conducting regions (Δt = 1 without an unsteady runner; no σ/Δt during the magnetostatic
// initialisation), 1e-5·ν elsewhere. Otherwise they are the model's own forms plus a Tikhonov mass
// "HighOrderAccelerator::TikhonovRegularization" of 1e-5 times the curl-curl coefficient sampled at the
// centre of each region's lowest-numbered element (the form path). That regularisation enters the level
// operators only: the residual always comes from the model's own forms, so the accelerated solve
// converges to the model's own answer (on the form path the residual is taken from the model's own
// matrix-free assembly, whose quadrature follows the coefficients' orders). Dofs that only cells without a
// material touch have no row on any level; they are held fixed (unit diagonal, zero right-hand side).
#include "Core/Weakforms/FastIntegrators/FormDescriptions.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/general/array.hpp"
#include "Fem/linalg/vector.hpp"

#include <memory>
#include <utility>
#include <vector>

struct BlockSubMatrix;
struct BlockSystemView;
namespace fem {
class GridFunction;
class Operator;
} // namespace fem
namespace ostrel {
class ConstraintAmsSolver;
}
namespace ostrel::Multigrid {
class FeSpaceHCurlHierarchy;
class MatrixFreeHierarchyBuilder;
class PMultigridSolver;
} // namespace ostrel::Multigrid

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class TimeDomainMagneticModel;

class TimeDomainMagneticHighOrderAccelerator {
public:
    static constexpr double regularization = 1e-5;
    static constexpr char const* tikhonovName = "HighOrderAccelerator::TikhonovRegularization";

    /// The model must outlive the accelerator (the model owns it).
    explicit TimeDomainMagneticHighOrderAccelerator(TimeDomainMagneticModel const& model);
    ~TimeDomainMagneticHighOrderAccelerator();
    TimeDomainMagneticHighOrderAccelerator(TimeDomainMagneticHighOrderAccelerator const&) = delete;
    TimeDomainMagneticHighOrderAccelerator& operator=(TimeDomainMagneticHighOrderAccelerator const&) = delete;

    /// Prepares the model's block `block` for one linear solve: operator, right-hand side, initial guess
    /// (the essential values the conditions wrote into the Newton correction) and preconditioner.
    /// Refuses tied dofs (matching or periodic interfaces) and materials without matrix-free assembly
    /// before changing anything.
    void apply(BlockSubMatrix& sub, BlockSystemView const& view, int block,
               fem::GridFunction const& correction);
    /// Subtracts the matrix-free action of the model's forms on A (and adds that of its previous-step
    /// forms on the previous A) from the model's linear form, on the rules of the model's own assembly
    /// (through it where coefficients vary or cells are not affine).
    void refreshResidualRhs() const;

    /// Per attribute (entry a − 1): the reluctivity and the level operators' mass coefficient.
    std::pair<std::vector<double>, std::vector<double>> computeCoefficients() const;
    /// The model's form specifications with the Tikhonov mass appended; `values` receives the per-attribute
    /// regularisation and `coefficient` is set to it (both must outlive the returned list).
    std::vector<Core::WeakForms::CeedFormSpec> operatorForms(fem::Vector& values,
                                                             fem::PWConstCoefficient& coefficient) const;
    /// The essential true dofs of hierarchy level `level` (0: order 1): the model's conditions' and the
    /// dofs that no cell with a material touches.
    fem::Array<int> essentialTdofs(int level) const;
    /// True when some material is not a linear general material with constant coefficients.
    bool useFieldDependentPath() const;
    /// The Chebyshev order of the smoothers at order p.
    static int chebyshevOrder(int p);

    /// How often the level operators, smoothers and coarse solver were set up: once per apply on the form
    /// path, once per change of the region constants or of the essential dofs on the other.
    int getSetupCount() const { return setups; }

    /// The preconditioner (null before the first apply).
    std::shared_ptr<Multigrid::PMultigridSolver> const& getPreconditioner() const { return preconditioner; }
    Multigrid::FeSpaceHCurlHierarchy const* getHierarchy() const { return hierarchy.get(); }

private:
    /// Throws for tied dofs or a material without fast assembly.
    void checkSupported() const;
    std::unique_ptr<fem::Operator> residualOperator(bool history) const;

    TimeDomainMagneticModel const& model;
    std::unique_ptr<Multigrid::FeSpaceHCurlHierarchy> hierarchy;
    std::unique_ptr<ConstraintAmsSolver> coarseAms;
    std::unique_ptr<Multigrid::MatrixFreeHierarchyBuilder> builder;
    std::shared_ptr<Multigrid::PMultigridSolver> preconditioner;
    /// What the region-constant setup in use was built for (setupFinest is null when it may not be reused).
    std::shared_ptr<fem::Operator> setupFinest;
    std::vector<double> setupReluctivities, setupMasses;
    fem::Array<int> setupEssential;
    int setups = 0;
    /// The regularisation of the last form-path level operators.
    fem::Vector tikhonovValues;
    std::unique_ptr<fem::PWConstCoefficient> tikhonov;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic

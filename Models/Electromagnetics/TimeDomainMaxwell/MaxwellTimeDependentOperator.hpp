#pragma once
// The semi-discrete right-hand side of the time-domain Maxwell model:
//   dU/dt = M⁻¹ (L U + S(t)) + P·s(t),
// L the volume curl, the upwind interior flux, the conduction −σE and the condition face terms; S(t)
// the condition sources; M⁻¹ the block-diagonal DG inverse mass (ε on E blocks, μ on H blocks); P·s(t)
// the L2 projection of the model's impressed source fields at the stage time.
//
// Two assembly paths give the same L. The fused path (one process, whole-mesh marker) puts the curl,
// the interior flux, the electric-conductor faces and the absorbing faces into one partially assembled
// form on the six-component space, and applies each planar layer direction by a two-input element
// kernel and a face form of its own on the direction's support (the layer elements it acts on, where its
// auxiliary blocks live); a model without a layer pays nothing for it. The block path writes every term as
// a scalar form into one cell of a block weak-form manager whose auxiliary blocks span the whole mesh (the
// state's compact auxiliary blocks are spread into it and gathered back); it honours a partial domain
// marker and is the only one with MultTranspose.
// Conditions that have no fused integrator (magnetic conductors) attach block forms on both paths.
// Lumped ports are merged into one group on both paths; their sheets belong to L, their sources to S.
#include "Core/Coefficients/CffRunState.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/FieldBlock.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/linalg/operator.hpp"
#include "Fem/linalg/vector.hpp"

#include <memory>
#include <vector>

class DGMassInverseSolver;

namespace ostrel::Core::WeakForms {
class DGMaxwellPmlVolumeIntegrator;
}

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class LumpedPortGroup;
class PmlDirectionSupport;
class TimeDomainMaxwellModel;

class MaxwellTimeDependentOperator : public fem::TimeDependentOperator, public LocalTimeAware {
public:
    /// Builds L and M⁻¹ for the model as it is now (spaces, state, materials and conditions exist).
    MaxwellTimeDependentOperator(TimeDomainMaxwellModel const& model, fem::Array<int> const& blockOffsets);
    ~MaxwellTimeDependentOperator() override;

    void Mult(fem::Vector const& x, fem::Vector& y) const override;
    /// y = Lᵀ M⁻¹ x, block path only.
    void MultTranspose(fem::Vector const& x, fem::Vector& y) const override;
    /// y = M⁻¹ L x, without sources.
    void applyLinear(fem::Vector const& x, fem::Vector& y) const;
    /// Also moves the attached local time context to t.
    void SetTime(double t) override;
    /// While a context is attached, the stage time is also published as the "Time" coefficient function
    /// (waveforms read it there); detaching restores the runner's value.
    void setTimeContext(ModelLocalTimeContext* context) override;

    bool isFused() const { return fusedForm != nullptr; }
    /// The model's lumped ports applied together; null when it has none.
    LumpedPortGroup const* getLumpedPortGroup() const { return lumpedPortGroup.get(); }
    BlockWeakFormManager const& getBlockManager() const { return *blockManager; }

private:
    void assembleInteriorFlux(FieldBlock e, FieldBlock h, Marker const& marker);
    void applyL(fem::Vector const& x) const;
    void applyFusedPml(fem::Vector const& x) const;
    void applyConditionSources(fem::Vector const& x) const;
    void applyInverseMass(fem::Vector const& x, fem::Vector& y) const;
    /// The manager's block-diagonal inverse mass, y = M⁻¹ x in its layout.
    void applyManagerInverseMass(fem::Vector const& x, fem::Vector& y) const;
    void groupInverseMassBlocks();
    /// y = A x for the manager's block operator A, its block rows on the threads (each row summed in
    /// column order by one thread, as the block operator sums it) when no operator serves two rows.
    void applyBlocks(fem::Vector const& x, fem::Vector& y) const;
    void planBlockRows();
    /// The block path's whole-mesh layout of a state and back (auxiliary blocks of listed elements).
    void expand(fem::Vector const& x, fem::Vector& wide) const;
    void compress(fem::Vector const& wide, fem::Vector& x) const;
    void addImpressedSources(fem::Vector& y) const;

    TimeDomainMaxwellModel const& model;
    std::unique_ptr<BlockWeakFormManager> blockManager;
    mutable fem::Vector residual;
    bool lumpedMass = false;
    fem::Vector inverseMassDiagonal;
    std::unique_ptr<fem::BilinearForm> fusedForm;
    std::unique_ptr<LumpedPortGroup> lumpedPortGroup;
    /// One planar layer direction of the fused path, on its support: the volume kernel on the support's
    /// component space, the interior-face form on its six-component space, the unit inverse mass of its
    /// auxiliary blocks and the state offset of the six of them.
    struct FusedPmlVolume {
        PmlDirectionSupport const* support = nullptr; // not owned
        std::unique_ptr<ostrel::Core::WeakForms::DGMaxwellPmlVolumeIntegrator> integrator;
        std::unique_ptr<fem::BilinearForm> faceForm;
        std::shared_ptr<fem::Solver> inverseMass;
        fem::Operator const* restriction = nullptr; // not owned
        int offset = 0;
        mutable fem::Vector field, fieldOut, elementField, elementAux, elementFieldOut, elementAuxOut, auxOut;
        FusedPmlVolume();
        FusedPmlVolume(FusedPmlVolume&&) noexcept;
        ~FusedPmlVolume();
    };
    std::vector<FusedPmlVolume> fusedPml;
    /// The manager's inverse mass by diagonal blocks: runs of `count` consecutive blocks of `size` from
    /// `offset` that share one element-block solver (`dense`) are applied together, any other block by its
    /// own operator. Empty when the inverse mass is not block diagonal; then it is applied as a whole.
    struct InverseMassGroup {
        fem::Operator const* op = nullptr; // not owned
        DGMassInverseSolver const* dense = nullptr;
        int offset = 0, size = 0, count = 0;
    };
    std::vector<InverseMassGroup> inverseMassGroups;
    /// The nonzero blocks of each block row of the manager's operator, in column order, and whether the
    /// rows may run side by side (every block's operator appears once).
    struct BlockTerm {
        fem::Operator const* op = nullptr; // not owned
        double coef = 1.0;
        int column = 0;
    };
    std::vector<std::vector<BlockTerm>> blockRows;
    fem::BlockOperator const* plannedOperator = nullptr; // the operator blockRows describe
    bool blockRowsOnThreads = false;
    /// The auxiliary blocks of the state (from block 6): offset, size and the elements they cover
    /// (null: the whole mesh).
    struct AuxiliaryBlock {
        int offset = 0, size = 0;
        std::vector<int> const* elements = nullptr;
    };
    std::vector<AuxiliaryBlock> auxiliaryBlocks;
    /// The block path with compact auxiliary blocks works in the manager's whole-mesh layout.
    bool expanded = false;
    int managerSize = 0;
    mutable fem::Vector wideIn, wideOut;
    mutable fem::Vector fusedOutput;
    mutable fem::GridFunction sourceBuffer;
    int fieldSize = 0, componentSize = 0, elementDofs = 0;
    ModelLocalTimeContext* timeContext = nullptr; // not owned
    std::shared_ptr<CffTime> publishedTime;       // the simulation's "Time" while a context is attached
    double runnerTime = 0.0;
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell

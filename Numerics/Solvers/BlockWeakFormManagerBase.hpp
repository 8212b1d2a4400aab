#pragma once
// The forms of a system of several fields on one finite-element space (the electric and magnetic
// fields of the time-domain full-wave operator and its layer equations), arranged as a square grid
// of blocks. A block holds one library bilinear form per distinct scale factor; `assemble` makes a
// block operator whose block (i, j) is sum_k scale_k A_k over the block's forms, plus a block-
// diagonal operator of the block rows' inverse masses.
#include "Core/Mesh/Marker.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Core/Weakforms/WeakFormTypes.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/general/array.hpp"
#include "Fem/linalg/blockoperator.hpp"

#include <memory>
#include <utility>
#include <vector>

/// y = sum_k scale_k A_k x over at least one term; the operators are not owned.
class AccumulatingOperator : public fem::Operator {
public:
    AccumulatingOperator(int size, std::vector<std::pair<const fem::Operator*, double>> terms);
    void Mult(const fem::Vector& x, fem::Vector& y) const override;
    /// y = sum_k scale_k A_kᵀ x.
    void MultTranspose(const fem::Vector& x, fem::Vector& y) const override;

private:
    std::vector<std::pair<const fem::Operator*, double>> terms_;
    mutable fem::Vector work_;
};

namespace WeakFormManager_detail {

template <NumberType N>
class BlockWeakFormManagerBase;

template <>
class BlockWeakFormManagerBase<NumberType::Real> {
public:
    /// The weak forms of one scale of a block and the library form that holds their integrators.
    struct ScaledEntry {
        double scale = 1.0;
        std::shared_ptr<fem::BilinearForm> form;
        std::vector<std::shared_ptr<BilinearFormTrait>> weakForms; // kept alive with the block
    };
    /// One block: its entries in order of creation.
    struct Cell {
        std::vector<ScaledEntry> entries;
    };

    /// offsets: B + 1 ascending entries from 0 for B blocks (copied); space is not owned.
    BlockWeakFormManagerBase(fem::FiniteElementSpace& space, const fem::Array<int>& offsets,
                             AssemblyType assemblyType);
    BlockWeakFormManagerBase(const BlockWeakFormManagerBase&) = delete;
    BlockWeakFormManagerBase& operator=(const BlockWeakFormManagerBase&) = delete;
    virtual ~BlockWeakFormManagerBase();

    /// Installs the form's integrator in block (row, col) with the given scale: on the elements or
    /// interior faces for a volume marker, on the boundary elements or boundary faces of the form's
    /// own attributes for a boundary marker.
    void addBilinearForm(int row, int col, double scale, const Marker& marker,
                         const std::shared_ptr<BilinearFormTrait>& form);
    /// The cell's library form for the scale (compared exactly), created when missing.
    fem::BilinearForm& getOrCreateSystem(Cell& cell, double scale);
    /// Sets (or clears, with an empty pointer) the inverse mass of a block row; an operator whose
    /// height is not the row's size is refused and nothing changes.
    void setInverseMass(int row, std::shared_ptr<fem::Operator> inverseMass);
    /// Assembles every form and builds both block operators (again after forms change).
    void assemble();

    fem::BlockOperator* getOperator() const { return blockOperator_.get(); }
    fem::BlockOperator* getInverseMass() const { return inverseMassOperator_.get(); }
    const fem::Array<int>& getBlockOffsets() const { return offsets_; }
    int numberOfBlocks() const { return blocks_; }
    const Cell& getCell(int row, int col) const;

private:
    Cell& cell(int row, int col);
    void requireBlock(int index, const char* what) const;

    fem::FiniteElementSpace* space_; // not owned
    fem::Array<int> offsets_;
    int blocks_ = 0;
    AssemblyType assemblyType_;
    std::vector<Cell> cells_; // row-major
    std::vector<std::shared_ptr<fem::Operator>> inverseMasses_;
    std::unique_ptr<fem::BlockOperator> blockOperator_;
    std::unique_ptr<fem::BlockOperator> inverseMassOperator_;
    std::vector<std::unique_ptr<AccumulatingOperator>> accumulating_;
};

} // namespace WeakFormManager_detail

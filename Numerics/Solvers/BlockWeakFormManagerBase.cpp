/*
 * Places weak forms in a square grid of blocks over one finite-element space and turns the grid
 * into block operators. addBilinearForm files a form's integrator in the library form of its block
 * and scale; assemble then assembles these library forms and hands them to a new block operator,
 * directly or through an AccumulatingOperator. The block operators are given plain pointers, so
 * the manager keeps the forms, sums and inverse masses behind them and has to outlive their use.
 * Forms added after assemble need another assemble.
 */
#include "Numerics/Solvers/BlockWeakFormManagerBase.hpp"

#include "Core/Weakforms/WeakFormManager.hpp"

#include <sstream>
#include <stdexcept>

// ---- AccumulatingOperator ---------------------------------------------------------------------------

AccumulatingOperator::AccumulatingOperator(int size,
                                           std::vector<std::pair<const fem::Operator*, double>> terms)
    : fem::Operator(size), terms_(std::move(terms)), work_(size) {
    // Both products start from terms_.front(), which an empty list does not have.
    if (terms_.empty()) throw std::invalid_argument("AccumulatingOperator: at least one term is required");
}

// The first term writes y directly and later ones go through work_, so y needs no clearing. x is
// read again after y has been written, so the two must be different vectors, and the shared work_
// rules out concurrent calls on one object.
void AccumulatingOperator::Mult(const fem::Vector& x, fem::Vector& y) const {
    terms_.front().first->Mult(x, y);
    if (terms_.front().second != 1.0) y *= terms_.front().second;
    for (std::size_t k = 1; k < terms_.size(); ++k) {
        terms_[k].first->Mult(x, work_);
        y.Add(terms_[k].second, work_);
    }
}

void AccumulatingOperator::MultTranspose(const fem::Vector& x, fem::Vector& y) const {
    terms_.front().first->MultTranspose(x, y);
    if (terms_.front().second != 1.0) y *= terms_.front().second;
    for (std::size_t k = 1; k < terms_.size(); ++k) {
        terms_[k].first->MultTranspose(x, work_);
        y.Add(terms_[k].second, work_);
    }
}

namespace WeakFormManager_detail {

using Base = BlockWeakFormManagerBase<NumberType::Real>;

namespace {
fem::AssemblyLevel libraryLevel(AssemblyType type) {
    switch (type) {
    case AssemblyType::Partial:
        return fem::AssemblyLevel::PARTIAL;
    case AssemblyType::Full:
        return fem::AssemblyLevel::FULL;
    default:
        return fem::AssemblyLevel::LEGACY;
    }
}
} // namespace

Base::BlockWeakFormManagerBase(fem::FiniteElementSpace& space, const fem::Array<int>& offsets,
                               AssemblyType assemblyType)
    : space_(&space), offsets_(offsets), assemblyType_(assemblyType) {
    // Must come before blocks_ is computed, since an empty array would give -1 blocks.
    if (offsets_.Size() < 1)
        throw std::length_error(
            "BlockWeakFormManager: the block offsets are empty (expected the number of blocks + 1 "
            "entries starting at 0)");
    // Equal neighbours pass and give a block of size 0: {0, 5, 5, 9} makes three blocks of sizes
    // 5, 0 and 4, while {0, 5, 3} is refused at entry 2.
    for (int i = 0; i < offsets_.Size(); ++i)
        if ((i == 0 && offsets_[0] != 0) || (i > 0 && offsets_[i] < offsets_[i - 1])) {
            std::ostringstream s;
            s << "BlockWeakFormManager: block offset " << i << " is " << offsets_[i]
              << ", expected ascending offsets starting at 0";
            throw std::invalid_argument(s.str());
        }
    blocks_ = offsets_.Size() - 1;
    cells_.resize(static_cast<std::size_t>(blocks_) * static_cast<std::size_t>(blocks_));
    inverseMasses_.resize(static_cast<std::size_t>(blocks_));
}

Base::~BlockWeakFormManagerBase() = default;

void Base::requireBlock(int index, const char* what) const {
    if (index < 0 || index >= blocks_) {
        std::ostringstream s;
        s << "BlockWeakFormManager: " << what << " " << index << " does not exist (the manager has "
          << blocks_ << " blocks)";
        throw std::out_of_range(s.str());
    }
}

Base::Cell& Base::cell(int row, int col) {
    requireBlock(row, "block row");
    requireBlock(col, "block column");
    // Row-major: with 3 blocks, block (1, 2) is cell 5.
    return cells_[static_cast<std::size_t>(row) * static_cast<std::size_t>(blocks_) +
                  static_cast<std::size_t>(col)];
}

const Base::Cell& Base::getCell(int row, int col) const {
    return const_cast<Base*>(this)->cell(row, col);
}

// The returned reference stays valid when c.entries grows, because the form lives on the heap
// behind a shared pointer.
fem::BilinearForm& Base::getOrCreateSystem(Cell& c, double scale) {
    for (ScaledEntry& entry : c.entries)
        if (entry.scale == scale) return *entry.form;
    auto form = std::make_shared<fem::BilinearForm>(space_);
    form->SetAssemblyLevel(libraryLevel(assemblyType_));
    c.entries.push_back({scale, form, {}});
    return *form;
}

void Base::addBilinearForm(int row, int col, double scale, const Marker& marker,
                           const std::shared_ptr<BilinearFormTrait>& form) {
    if (!form) throw std::invalid_argument("BlockWeakFormManager::addBilinearForm: the form is null");
    Cell& c = cell(row, col);
    fem::BilinearForm& target = getOrCreateSystem(c, scale);
    // The entry is found by the address of its form. It keeps the weak form alive because the
    // library form goes on using that object's integrator and attribute array.
    for (ScaledEntry& entry : c.entries)
        if (entry.form.get() == &target) entry.weakForms.push_back(form);
    // The marker argument only selects the kind of integrator; the boundary attributes come from
    // the form's own marker.
    switch (marker.getWhere()) {
    case Where::Volume:
        WeakFormTraits<NumberType::Real>::addRegionIntegrator(target, *form);
        break;
    case Where::Boundary: {
        // The library form only reads the attribute array, which lives in the form's own marker.
        auto& attributes = const_cast<fem::Array<int>&>(form->getMarker().getMarker());
        fem::BilinearFormIntegrator* integrator = form->getIntegrator();
        if (form->isFaceForm())
            target.AddBdrFaceIntegrator(integrator, attributes);
        else
            target.AddBoundaryIntegrator(integrator, attributes);
        break;
    }
    default:
        throw std::runtime_error("BlockWeakFormManager: unknown marker type");
    }
}

void Base::setInverseMass(int row, std::shared_ptr<fem::Operator> inverseMass) {
    requireBlock(row, "block row");
    const int size = offsets_[row + 1] - offsets_[row];
    // A null pointer skips the check and clears the row. With offsets {0, 4, 10}, row 1 accepts
    // only a 6 x 6 operator.
    if (inverseMass && (inverseMass->Height() != size || inverseMass->Width() != size)) {
        std::ostringstream s;
        s << "setInverseMass: the operator's size does not match the block row's (" << inverseMass->Height()
          << " x " << inverseMass->Width() << " for block row " << row << " of size " << size << ")";
        throw std::invalid_argument(s.str());
    }
    inverseMasses_[static_cast<std::size_t>(row)] = std::move(inverseMass);
}

// Replaces both block operators, so pointers obtained earlier from getOperator or getInverseMass
// are invalid after this call.
void Base::assemble() {
    blockOperator_ = std::make_unique<fem::BlockOperator>(offsets_);
    inverseMassOperator_ = std::make_unique<fem::BlockOperator>(offsets_);
    for (int i = 0; i < blocks_; ++i)
        if (inverseMasses_[static_cast<std::size_t>(i)])
            inverseMassOperator_->SetDiagonalBlock(i, inverseMasses_[static_cast<std::size_t>(i)].get(), 1.0);
    for (int i = 0; i < blocks_; ++i)
        for (int j = 0; j < blocks_; ++j) {
            Cell& c = cell(i, j);
            if (c.entries.empty()) continue;
            std::vector<std::pair<const fem::Operator*, double>> terms;
            for (ScaledEntry& entry : c.entries) {
                // A new assembly replaces the matrix of an earlier one instead of adding to it.
                entry.form->Update();
                entry.form->Assemble(0);
                entry.form->Finalize(0);
                terms.emplace_back(entry.form.get(), entry.scale);
            }
            // A single form of scale 1 is its own block. Anything else needs a sum: scales 1 and
            // 0.5 give A_0 x + 0.5 A_1 x, and a lone form of scale 2 becomes a sum of one term.
            if (c.entries.size() == 1 && c.entries.front().scale == 1.0) {
                blockOperator_->SetBlock(i, j, c.entries.front().form.get(), 1.0);
            } else {
                auto sum =
                    std::make_unique<AccumulatingOperator>(c.entries.back().form->Height(), std::move(terms));
                // The block operator gets the raw address, which stays the same when the owning
                // pointer moves into accumulating_.
                blockOperator_->SetBlock(i, j, sum.get(), 1.0);
                accumulating_.push_back(std::move(sum));
            }
        }
}

} // namespace WeakFormManager_detail

/*
 * Applies a list of solvers to consecutive segments of a vector, the i-th solver on the segment
 * between offsets i and i + 1. The offsets are fixed at construction, while solvers may come all
 * at once or one by one, and both ways pass through checkSolver. The operator's height and width
 * follow the solvers held so far, whereas Mult expects vectors that span all the blocks.
 */
#include "Numerics/Solvers/DynamicDiagonalPreconditioner.hpp"

DynamicDiagonalPreconditioner::DynamicDiagonalPreconditioner(const fem::Array<int>& offsets_)
    : fem::Solver(0) {
    FEM_VERIFY(offsets_.Size() >= 1 && offsets_[0] == 0,
               "DynamicDiagonalPreconditioner: block offsets must start at 0");
    // Equal neighbouring offsets are allowed and give an empty block: 0, 4, 4, 10 describes blocks
    // of 4, 0 and 6.
    for (int i = 1; i < offsets_.Size(); ++i)
        FEM_VERIFY(offsets_[i] >= offsets_[i - 1], "DynamicDiagonalPreconditioner: block offset "
                                                       << i << " (" << offsets_[i] << ") is below offset "
                                                       << i - 1 << " (" << offsets_[i - 1] << ")");
    offsets_.Copy(offsets);
}

// The delegated constructor has to run first, since checkSolver reads the stored offsets. The list
// may be shorter than the number of blocks, but not longer.
DynamicDiagonalPreconditioner::DynamicDiagonalPreconditioner(
    const fem::Array<int>& offsets_, const std::vector<std::shared_ptr<fem::Operator>>& list)
    : DynamicDiagonalPreconditioner(offsets_) {
    for (std::size_t i = 0; i < list.size(); ++i)
        checkSolver(i, list[i].get());
    solvers = list;
    height = width = ComputeTotalHeight(solvers);
}

void DynamicDiagonalPreconditioner::checkSolver(std::size_t block, const fem::Operator* solver) const {
    const int blocks = offsets.Size() - 1;
    // This test comes first because it guards the offset reads below. With offsets 0, 4, 10, block
    // 1 needs a 6 x 6 solver and block 2 does not exist.
    FEM_VERIFY(static_cast<int>(block) < blocks, "DynamicDiagonalPreconditioner: solver "
                                                     << block << " has no block (there are " << blocks
                                                     << ")");
    FEM_VERIFY(solver != nullptr, "DynamicDiagonalPreconditioner: solver " << block << " is null");
    const int size = offsets[static_cast<int>(block) + 1] - offsets[static_cast<int>(block)];
    FEM_VERIFY(solver->Height() == size && solver->Width() == size,
               "DynamicDiagonalPreconditioner: solver " << block << " is " << solver->Height() << " x "
                                                        << solver->Width() << ", its block " << size << " x "
                                                        << size);
}

void DynamicDiagonalPreconditioner::AddSolver(const std::shared_ptr<fem::Operator>& solver) {
    // The current list length is the index of the block the new solver will serve, so the order of
    // calls decides the assignment.
    checkSolver(solvers.size(), solver.get());
    solvers.push_back(solver);
    height = width = ComputeTotalHeight(solvers);
}

int DynamicDiagonalPreconditioner::ComputeTotalHeight(
    const std::vector<std::shared_ptr<fem::Operator>>& list) {
    int total = 0;
    for (const auto& solver : list)
        total += solver->Height();
    return total;
}

void DynamicDiagonalPreconditioner::Mult(const fem::Vector& x, fem::Vector& y) const {
    const int total = offsets.Last();
    FEM_VERIFY(x.Size() == total && y.Size() == total, "DynamicDiagonalPreconditioner::Mult: vectors of size "
                                                           << x.Size() << " and " << y.Size()
                                                           << ", blocks of " << total);
    for (std::size_t i = 0; i < solvers.size(); ++i) {
        const int begin = offsets[static_cast<int>(i)];
        const int size = offsets[static_cast<int>(i) + 1] - begin;
        // xi and yi are views into x and y, so each solver writes straight into the result. The
        // cast only satisfies the constructor's pointer type; xi itself stays const.
        const fem::Vector xi(const_cast<double*>(x.GetData()) + begin, size);
        fem::Vector yi(y.GetData() + begin, size);
        solvers[i]->Mult(xi, yi);
    }
}

/*
 * Solves the systems of several fields together in one conjugate gradient run. Each bilinear form
 * is reduced to a matrix and a right-hand side, then the couplings are placed off the diagonal
 * once the right-hand sides account for held values. A border, if given, extends this to a larger
 * BlockSystem, and CG then works on its Schur complement instead of the plain block operator. The
 * operators refer to blocks by raw pointer, so the local vectors owning those blocks must live
 * until the solve ends. Results return through the solution pointers of the specs.
 */
#include "Numerics/Solvers/BlockSolver.hpp"

#include "Core/Machine/Machine.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/linalg/blockoperator.hpp"
#include "Fem/linalg/blockvector.hpp"
#include "Fem/linalg/handle.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Solvers/BlockSystem.hpp"
#include "Numerics/Solvers/DynamicDiagonalPreconditioner.hpp"
#include "Numerics/Solvers/InPlaceSchurComplementOperator.hpp"

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace ostrel {

namespace {

/// The border columns restricted to one field block: y = sum_j λ_j c̃_j (block), z_j = c̃_j (block) · x.
class BorderColumnsBlock : public fem::Operator {
public:
    // The height comes from the first column, so the list must not be empty; solve builds these
    // blocks only for k >= 1. The list is held by reference and has to outlive the block.
    BorderColumnsBlock(const std::vector<fem::BlockVector>& columns, int block)
        : fem::Operator(columns.front().GetBlock(block).Size(), static_cast<int>(columns.size())),
          columns_(columns), block_(block) {}

    // Add accumulates, hence the reset first. For λ = (2, -1) and columns (1, 0) and (3, 4), y
    // becomes (-1, -4).
    void Mult(const fem::Vector& lambda, fem::Vector& y) const override {
        y = 0.0;
        for (std::size_t j = 0; j < columns_.size(); ++j)
            y.Add(lambda(static_cast<int>(j)), columns_[j].GetBlock(block_));
    }
    void MultTranspose(const fem::Vector& x, fem::Vector& z) const override {
        for (std::size_t j = 0; j < columns_.size(); ++j)
            z(static_cast<int>(j)) = columns_[j].GetBlock(block_) * x;
    }

private:
    const std::vector<fem::BlockVector>& columns_; // shared with the solve
    int block_;
};

} // namespace

BlockSolver::Result BlockSolver::solve(WeakFormManager& manager, std::vector<FieldSpec> specs,
                                       double couplingCoefficient, const Settings& settings, Border* border) {
    // Specs are matched to fields by position, so entry i must describe the manager's field i.
    if (static_cast<int>(specs.size()) != manager.numberOfFields())
        throw std::runtime_error("BlockSolver::solve: one FieldSpec per manager field is required.");
    {
        PerformanceTracker scope("BlockSolver::assemble");
        manager.assembleBlockSystem();
    }
    const int n = manager.numberOfFields();
    for (int i = 0; i < n; ++i)
        if (specs[static_cast<std::size_t>(i)].solution == nullptr)
            throw std::invalid_argument("BlockSolver::solve: the FieldSpec of field " + std::to_string(i) +
                                        " has no solution vector");

    // Field systems on the block diagonal.
    std::vector<std::unique_ptr<fem::HypreParMatrix>> matrices;
    std::vector<fem::Vector> Xs(static_cast<std::size_t>(n)), Bs(static_cast<std::size_t>(n));
    fem::Array<int> offsets(n + 1);
    offsets[0] = 0;
    {
        PerformanceTracker scope("BlockSolver::formLinearSystem");
        for (int i = 0; i < n; ++i) {
            WeakFormField& field = manager.getField(i);
            FieldSpec& spec = specs[static_cast<std::size_t>(i)];
            fem::SparseMatrix A;
            // The trailing 1 asks for the free entries of the solution vector to be carried into X
            // as the starting guess, besides the essential values.
            field.getBilinearForm().FormLinearSystem(
                spec.essentialTrueDofs, *spec.solution, field.getLinearForm(), A,
                Xs[static_cast<std::size_t>(i)], Bs[static_cast<std::size_t>(i)], 1);
            matrices.push_back(std::make_unique<fem::HypreParMatrix>(A));
            // Running sum of the block heights: fields of 100 and 40 unknowns give offsets 0, 100,
            // 140. The block vectors below can be laid out only once this is complete.
            offsets[i + 1] = offsets[i] + matrices.back()->Height();
        }
    }
    fem::BlockVector B(offsets), X(offsets);
    for (int i = 0; i < n; ++i) {
        B.GetBlock(i) = Bs[static_cast<std::size_t>(i)];
        X.GetBlock(i) = Xs[static_cast<std::size_t>(i)];
    }
    fem::BlockOperator K(offsets);
    for (int i = 0; i < n; ++i)
        K.SetDiagonalBlock(i, matrices[static_cast<std::size_t>(i)].get(), 1.0);

    // Coupling blocks and their transposes.
    std::vector<std::unique_ptr<fem::HypreParMatrix>> couplings;
    std::vector<std::unique_ptr<fem::TransposeOperator>> transposes;
    {
        PerformanceTracker scope("BlockSolver::formCouplings");
        for (const WeakFormManager::CouplingBlock& block : manager.getCouplingBlocks()) {
            // The held values of one field act on the other field's free rows through the coupling:
            // they move to the right-hand side before their columns are zeroed.
            {
                fem::SparseMatrix& C = block.form->SpMat();
                if (!C.Finalized()) C.Finalize();
                const FieldSpec& rowSpec = specs[static_cast<std::size_t>(block.row)];
                const FieldSpec& colSpec = specs[static_cast<std::size_t>(block.col)];
                const fem::Vector& xr = X.GetBlock(block.row);
                const fem::Vector& xc = X.GetBlock(block.col);
                fem::Vector heldCol(xc.Size()), heldRow(xr.Size());
                // Everything but the held entries stays zero, so the two products with C below
                // contain the contribution of the held values alone.
                heldCol = 0.0;
                heldRow = 0.0;
                for (int d : colSpec.essentialTrueDofs)
                    heldCol(d) = xc(d);
                for (int d : rowSpec.essentialTrueDofs)
                    heldRow(d) = xr(d);
                fem::Vector toRow(C.Height()), toCol(C.Width());
                C.Mult(heldCol, toRow);
                C.MultTranspose(heldRow, toCol);
                std::vector<char> rowHeld(static_cast<std::size_t>(xr.Size()), 0),
                    colHeld(static_cast<std::size_t>(xc.Size()), 0);
                for (int d : rowSpec.essentialTrueDofs)
                    rowHeld[static_cast<std::size_t>(d)] = 1;
                for (int d : colSpec.essentialTrueDofs)
                    colHeld[static_cast<std::size_t>(d)] = 1;
                fem::Vector& br = B.GetBlock(block.row);
                fem::Vector& bc = B.GetBlock(block.col);
                // Held rows are skipped because they already fix their own value. In a free row, a
                // coupling entry 3 against a held value 5 with coefficient 2 lowers the right-hand
                // side by 30.
                for (int i = 0; i < br.Size(); ++i)
                    if (!rowHeld[static_cast<std::size_t>(i)]) br(i) -= couplingCoefficient * toRow(i);
                for (int j = 0; j < bc.Size(); ++j)
                    if (!colHeld[static_cast<std::size_t>(j)]) bc(j) -= couplingCoefficient * toCol(j);
            }
            fem::OperatorHandle handle;
            // The trial side comes first, so the column field's list precedes the row field's. The
            // matrix is then taken from the form itself, not from the handle.
            block.form->FormRectangularSystemMatrix(
                specs[static_cast<std::size_t>(block.col)].essentialTrueDofs,
                specs[static_cast<std::size_t>(block.row)].essentialTrueDofs, handle);
            couplings.push_back(std::make_unique<fem::HypreParMatrix>(block.form->SpMat()));
            // The transpose refers to the matrix just stored. That matrix lives on the heap, so
            // its address survives growth of the vector. Using the same coefficient for both
            // blocks keeps K symmetric, as conjugate gradients require.
            transposes.push_back(std::make_unique<fem::TransposeOperator>(couplings.back().get()));
            K.SetBlock(block.row, block.col, couplings.back().get(), couplingCoefficient);
            K.SetBlock(block.col, block.row, transposes.back().get(), couplingCoefficient);
        }
    }

    // The border: columns with their essential entries zeroed, eliminated by the Schur complement.
    const int k = border ? static_cast<int>(border->columns.size()) : 0;
    std::vector<fem::BlockVector> modified;
    std::unique_ptr<BlockSystem> system;
    std::vector<std::unique_ptr<fem::Operator>> borderBlocks;
    std::unique_ptr<InPlaceSchurComplementOperator> schur;
    // A null border or an empty column list gives k = 0; schur then stays null, and the later
    // steps test it to fall back to K.
    if (k >= 1) {
        if (border->corner.Height() != k || border->corner.Width() != k || border->rhs.Size() != k)
            throw std::invalid_argument("BlockSolver::solve: a border of " + std::to_string(k) +
                                        " columns needs a " + std::to_string(k) + " x " + std::to_string(k) +
                                        " corner and " + std::to_string(k) + " right-hand sides");
        for (const fem::Vector& column : border->columns) {
            if (column.Size() != offsets[n])
                throw std::invalid_argument("BlockSolver::solve: a border column has " +
                                            std::to_string(column.Size()) + " entries, expected " +
                                            std::to_string(offsets[n]));
            fem::BlockVector m(offsets);
            // The cast selects the plain vector assignment, which copies the entries while m keeps
            // the block layout given by offsets.
            static_cast<fem::Vector&>(m) = column;
            for (int i = 0; i < n; ++i) {
                const fem::Array<int>& ess = specs[static_cast<std::size_t>(i)].essentialTrueDofs;
                // Without this, λ would act on held rows and disturb their prescribed values. The
                // part removed here is accounted for later in g.
                for (int e = 0; e < ess.Size(); ++e)
                    m.GetBlock(i)(ess[e]) = 0.0;
            }
            modified.push_back(std::move(m));
        }
        fem::Array<int> extended(n + 2);
        std::vector<BlockInfo> info;
        for (int i = 0; i <= n; ++i)
            extended[i] = offsets[i];
        // The border is one more block after the fields: offsets 0, 100, 140 with k = 2 become 0,
        // 100, 140, 142.
        extended[n + 1] = offsets[n] + k;
        for (int i = 0; i < n; ++i)
            info.push_back({"field", offsets[i + 1] - offsets[i], BlockInfo::Field});
        info.push_back({"border", k, BlockInfo::Auxiliary});
        system = std::make_unique<BlockSystem>(extended, info);
        // The extended operator points at the same blocks as K, so each coefficient has to be
        // passed along separately.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                if (!K.IsZeroBlock(i, j))
                    system->getOperator().SetBlock(i, j, &K.GetBlock(i, j), K.GetBlockCoef(i, j));
        for (int i = 0; i < n; ++i) {
            // These blocks read modified by reference, so it must be complete by now. The row
            // block is the transpose of the column block, which keeps the bordered system
            // symmetric in its off-diagonal part.
            auto column = std::make_unique<BorderColumnsBlock>(modified, i);
            auto row = std::make_unique<fem::TransposeOperator>(column.get());
            system->getOperator().SetBlock(i, n, column.get(), 1.0);
            system->getOperator().SetBlock(n, i, row.get(), 1.0);
            borderBlocks.push_back(std::move(column));
            borderBlocks.push_back(std::move(row));
        }
        system->getOperator().SetBlock(n, n, &border->corner, 1.0);
        schur = std::make_unique<InPlaceSchurComplementOperator>(*system);
    }

    // The initial residual, the previous border values included.
    fem::Vector r(B);
    {
        fem::Vector KX(offsets[n]);
        K.Mult(X, KX);
        r -= KX;
        // Previous border values count only if there are exactly k of them; otherwise λ is taken
        // as zero. An entry with B = 10, K X = 4, λ = 2 and border entry 1.5 leaves a residual of
        // 3.
        if (schur && border->solution.Size() == k)
            for (int j = 0; j < k; ++j)
                r.Add(-border->solution(j), modified[static_cast<std::size_t>(j)]);
    }
    // This is the plain Euclidean norm over the field rows; the border equations are not part of
    // it, and no preconditioner is applied.
    const double initialResidualNorm = std::sqrt(r * r);

    std::vector<std::shared_ptr<fem::Operator>> preconditioners;
    {
        PerformanceTracker scope("BlockSolver::buildPreconditioners");
        // Every spec must supply makePreconditioner, since calling an empty std::function throws.
        // The matrices passed in already have their essential conditions applied.
        for (int i = 0; i < n; ++i)
            preconditioners.push_back(specs[static_cast<std::size_t>(i)].makePreconditioner(
                *matrices[static_cast<std::size_t>(i)], manager.getField(i).getSpace()));
    }
    // Laid out on the field offsets without the border, because λ is eliminated and is not an
    // unknown of the CG iteration.
    DynamicDiagonalPreconditioner preconditioner(offsets, preconditioners);

    fem::CGSolver cg;
    cg.SetRelTol(settings.relativeTolerance);
    cg.SetAbsTol(settings.absoluteTolerance);
    cg.SetMaxIter(settings.maxIterations);
    cg.SetPrintLevel(settings.printLevel);
    if (schur)
        cg.SetOperator(*schur);
    else
        cg.SetOperator(K);
    cg.SetPreconditioner(preconditioner);

    if (schur) {
        fem::Vector g(k);
        // The full and the zeroed column differ only in held entries, so the bracket is the held
        // values' share of the border equation. For column (2, 3) with the first entry held and X
        // = (5, 1), it is 13 - 3 = 10; a right-hand side of 12 leaves g = 2.
        for (int j = 0; j < k; ++j)
            g(j) = border->rhs(j) - (border->columns[static_cast<std::size_t>(j)] * X -
                                     modified[static_cast<std::size_t>(j)] * X);
        fem::BlockVector& rhs = system->getRHS();
        fem::BlockVector& solution = system->getSolution();
        for (int i = 0; i < n; ++i) {
            rhs.GetBlock(i) = B.GetBlock(i);
            solution.GetBlock(i) = X.GetBlock(i);
        }
        // Only the main process carries g and the others keep zero, so a sum over processes would
        // count it once.
        rhs.GetBlock(n) = 0.0;
        if (Machine::isMainProcess()) rhs.GetBlock(n) = g;
        // The border part starts from zero even when previous values were given; those enter only
        // the initial residual norm above.
        solution.GetBlock(n) = 0.0;
        {
            PerformanceTracker scope("BlockSolver::cgSolve");
            schur->solve(cg, solution, rhs);
        }
        for (int i = 0; i < n; ++i)
            X.GetBlock(i) = solution.GetBlock(i);
        // The caller's vector may arrive empty or with another length. Its old values were already
        // used for the residual, so they can be overwritten now.
        border->solution.SetSize(k);
        border->solution = solution.GetBlock(n);
    } else {
        PerformanceTracker scope("BlockSolver::cgSolve");
        cg.Mult(B, X);
    }

    const bool converged = cg.GetConverged();
    // A failed solve still continues: the last iterate is written back to the fields, and the
    // caller has to check the returned flag.
    if (!converged) {
        std::cout << "[BlockSolver] CG did not converge in " << cg.GetNumIterations()
                  << " iterations (final residual " << cg.GetFinalNorm() << ")." << std::endl;
    }
    for (int i = 0; i < n; ++i) {
        WeakFormField& field = manager.getField(i);
        // Recovery overwrites the vector that supplied the essential values and the initial guess,
        // so the next solve with the same vector starts from this result.
        fem::Vector Xi(X.GetBlock(i));
        field.getBilinearForm().RecoverFEMSolution(Xi, field.getLinearForm(),
                                                   *specs[static_cast<std::size_t>(i)].solution);
    }
    return {converged, initialResidualNorm, cg.GetInitialNorm(), cg.GetFinalNorm(), cg.GetNumIterations()};
}

} // namespace ostrel

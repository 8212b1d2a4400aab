#pragma once
// Tied degrees of freedom: constraints slave = sum of coefficient x master, as periodic and
// matching-interface conditions impose them, and the elimination operator they define.
//
// With the slaves eliminated, a full vector is u = P r. At full size (n x n) P has 1 on the diagonal
// of every non-slave row and the coefficients of each slave row at its masters' columns; its slave
// columns are empty, so the reduced system P^T A P (with a unit diagonal on the empty slave rows)
// determines 0 for the slaves and `lift` then sets them from their masters. The compact form Pc
// (n x m) drops the slave columns: its columns are the m non-slave dofs in increasing order.
//
// `make_dof_pairs` finds the constraints that tie the dofs of one boundary to those of another
// boundary that a rigid transform maps onto it.
#include "Base/Types/RigidTransform.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Hypre/HypreParVector.hpp"

#include <memory>
#include <vector>

namespace fem {
class FiniteElementSpace;
}
class Marker;

namespace ostrel {

/// One constraint term: the slave's value receives coefficient x the master's value.
struct DofPair {
    int master_tdof = 0;
    int slave_tdof = 0;
    double coefficient = 1.0;
};

class ConstraintProjection {
public:
    /// Checks every pair (slave and master in range, no master that is itself a slave) and builds the
    /// projections; a failure throws std::runtime_error and leaves nothing behind.
    ConstraintProjection(std::vector<DofPair> pairs, const fem::FiniteElementSpace& space);
    ConstraintProjection(const ConstraintProjection&) = delete;
    ConstraintProjection& operator=(const ConstraintProjection&) = delete;

    const std::vector<DofPair>& getPairs() const { return pairs_; }
    /// The true-dof count n of the space.
    int getSize() const { return n_; }
    /// The compact index of each true dof, -1 for slaves.
    const std::vector<int>& getCompactMap() const { return compactMap_; }
    /// The number m of non-slave dofs.
    int getCompactSize() const { return m_; }
    const fem::SparseMatrix& getProjection() const { return *P_; }
    const fem::HypreParMatrix& getParProjection() const { return *hypreP_; }
    const fem::SparseMatrix& getCompactProjection() const { return *Pc_; }
    /// The compact prolongation Pc (n x m) as a HYPRE matrix.
    const fem::HypreParMatrix& getCompactProlongation() const { return *hyprePc_; }

    /// P^T A P at full size, every empty row given a unit diagonal (a new matrix, owned by the caller).
    fem::HypreParMatrix* reduce(const fem::HypreParMatrix& A) const;
    /// out = P^T b (out must have n entries; slave entries become 0).
    void restrict(const fem::HypreParVector& b, fem::HypreParVector& out) const;
    /// x = P x in place: every slave set to 0, then each pair adds coefficient x master.
    void lift(fem::Vector& x) const;

    /// Pc^T A Pc (m x m, a new matrix owned by the caller).
    fem::HypreParMatrix* reduceCompact(const fem::HypreParMatrix& A) const;
    /// out = Pc^T b (out must have m entries).
    void restrictCompact(const fem::HypreParVector& b, fem::HypreParVector& out) const;
    /// The non-slave entries of a full vector, in compact order (compact is resized to m).
    void packCompact(const fem::Vector& full, fem::Vector& compact) const;
    /// full = Pc compact (full is resized to n).
    void liftCompact(const fem::Vector& compact, fem::Vector& full) const;

private:
    void requireSize(const fem::Vector& v, int expected, const char* what) const;

    std::vector<DofPair> pairs_;
    int n_ = 0;
    std::unique_ptr<fem::SparseMatrix> P_;
    std::unique_ptr<fem::HypreParMatrix> hypreP_;
    std::vector<int> compactMap_;
    int m_ = 0;
    std::unique_ptr<fem::SparseMatrix> Pc_;
    std::unique_ptr<fem::HypreParMatrix> hyprePc_;
};

/// The constraints that tie the dofs on marker1's boundary to those on marker0's, which the
/// transform maps marker1's boundary onto: edge and nodal dofs one to one (the smaller true dof is
/// the master, the coefficient the product of the two signs), face-interior dofs of Nédélec spaces
/// through the face block that relates the two sides.
std::vector<DofPair> make_dof_pairs(const fem::FiniteElementSpace& space, const Marker& marker0,
                                    const Marker& marker1, const Types::RigidTransform& transform);

} // namespace ostrel

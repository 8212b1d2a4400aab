/*
 * Eliminates tied dofs from a linear system and finds the ties between two matching boundaries.
 * The constructor validates the pairs and derives the full and compact projections from them; the
 * other methods only read that state. A solve reduces the matrix, restricts the right-hand side
 * and lifts the solution, either at full size or with the compact variants, which work on vectors
 * of a different length. make_dof_pairs is a separate step before this: it compares the two
 * boundaries, walks their matched faces and returns pairs in the form the constructor takes.
 */
#include "Core/Weakforms/ConstraintProjection.hpp"

#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MatchDofsHelper.hpp"
#include "Core/Mesh/MeshIteratorMatchingInterface.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace ostrel {

// ---- ConstraintProjection -------------------------------------------------------------------------

ConstraintProjection::ConstraintProjection(std::vector<DofPair> pairs, const fem::FiniteElementSpace& space)
    : pairs_(std::move(pairs)), n_(space.GetTrueVSize()) {
    // All slaves are marked before any master is tested, since a master may turn up as a slave in
    // a later pair: master 0 with slave 3, then master 3 with slave 5, is rejected.
    std::vector<bool> slave(static_cast<std::size_t>(n_), false);
    for (const DofPair& p : pairs_) {
        if (p.slave_tdof < 0 || p.slave_tdof >= n_)
            throw std::runtime_error("ConstraintProjection: slave_tdof out of range");
        if (p.master_tdof < 0 || p.master_tdof >= n_)
            throw std::runtime_error(
                "ConstraintProjection: master_tdof out of range (off-rank masters not yet supported)");
        slave[static_cast<std::size_t>(p.slave_tdof)] = true;
    }
    for (const DofPair& p : pairs_)
        if (slave[static_cast<std::size_t>(p.master_tdof)])
            throw std::runtime_error(
                "ConstraintProjection: master_tdof appears as slave (chain not allowed)");

    // With n = 3 and one pair of master 0, slave 2, coefficient -1, the rows of P are (1,0,0),
    // (0,1,0), (-1,0,0). The map becomes {0, 1, -1}, m is 2, and the rows of Pc are (1,0), (0,1),
    // (-1,0).
    P_ = std::make_unique<fem::SparseMatrix>(n_, n_);
    for (int i = 0; i < n_; ++i)
        if (!slave[static_cast<std::size_t>(i)]) P_->Add(i, i, 1.0);
    // Add accumulates, so several pairs with one slave build up its row, and a pair listed twice
    // counts twice, as it does in lift.
    for (const DofPair& p : pairs_)
        P_->Add(p.slave_tdof, p.master_tdof, p.coefficient);
    P_->Finalize(1);

    compactMap_.assign(static_cast<std::size_t>(n_), -1);
    for (int i = 0; i < n_; ++i)
        if (!slave[static_cast<std::size_t>(i)]) compactMap_[static_cast<std::size_t>(i)] = m_++;

    Pc_ = std::make_unique<fem::SparseMatrix>(n_, m_);
    for (int i = 0; i < n_; ++i)
        if (compactMap_[static_cast<std::size_t>(i)] >= 0)
            Pc_->Add(i, compactMap_[static_cast<std::size_t>(i)], 1.0);
    // The master's compact index cannot be -1 here, because the check above ruled out masters that
    // are slaves.
    for (const DofPair& p : pairs_)
        Pc_->Add(p.slave_tdof, compactMap_[static_cast<std::size_t>(p.master_tdof)], p.coefficient);
    Pc_->Finalize(1);

    hypreP_ = std::make_unique<fem::HypreParMatrix>(*P_);
    hyprePc_ = std::make_unique<fem::HypreParMatrix>(*Pc_);
}

void ConstraintProjection::requireSize(const fem::Vector& v, int expected, const char* what) const {
    if (v.Size() != expected) {
        std::ostringstream s;
        s << "ConstraintProjection::" << what << ": vector of size " << v.Size() << ", expected " << expected;
        throw std::invalid_argument(s.str());
    }
}

fem::HypreParMatrix* ConstraintProjection::reduce(const fem::HypreParMatrix& A) const {
    const auto As = toSparseMatrix(A);
    auto R = serialRAP(*As, *P_);
    ensureNoEmptyRows(*R);
    return new fem::HypreParMatrix(*R);
}

void ConstraintProjection::restrict(const fem::HypreParVector& b, fem::HypreParVector& out) const {
    requireSize(b, n_, "restrict");
    requireSize(out, n_, "restrict");
    // A slave's load moves to its masters: for master 0, slave 2, coefficient -1, b = (5, 1, 3)
    // gives (2, 1, 0).
    P_->MultTranspose(b, out);
}

void ConstraintProjection::lift(fem::Vector& x) const {
    requireSize(x, n_, "lift");
    // All slaves are zeroed first because one slave may sum several pairs. Masters are never
    // slaves, so the values read below are already final.
    for (const DofPair& p : pairs_)
        x(p.slave_tdof) = 0.0;
    for (const DofPair& p : pairs_)
        x(p.slave_tdof) += p.coefficient * x(p.master_tdof);
}

fem::HypreParMatrix* ConstraintProjection::reduceCompact(const fem::HypreParMatrix& A) const {
    const auto As = toSparseMatrix(A);
    // Unlike reduce, this needs no unit diagonals for slaves, since Pc has no slave columns to
    // leave empty rows.
    auto R = serialRAP(*As, *Pc_);
    return new fem::HypreParMatrix(*R);
}

void ConstraintProjection::restrictCompact(const fem::HypreParVector& b, fem::HypreParVector& out) const {
    requireSize(b, n_, "restrictCompact");
    requireSize(out, m_, "restrictCompact");
    Pc_->MultTranspose(b, out);
}

void ConstraintProjection::packCompact(const fem::Vector& full, fem::Vector& compact) const {
    requireSize(full, n_, "packCompact");
    compact.SetSize(m_);
    // Slave values are dropped, so packing and then lifting replaces them with what the
    // constraints give.
    for (int i = 0; i < n_; ++i)
        if (const int c = compactMap_[static_cast<std::size_t>(i)]; c >= 0) compact(c) = full(i);
}

void ConstraintProjection::liftCompact(const fem::Vector& compact, fem::Vector& full) const {
    requireSize(compact, m_, "liftCompact");
    full.SetSize(n_);
    for (int i = 0; i < n_; ++i) {
        const int c = compactMap_[static_cast<std::size_t>(i)];
        full(i) = c >= 0 ? compact(c) : 0.0;
    }
    for (const DofPair& p : pairs_)
        full(p.slave_tdof) += p.coefficient * compact(compactMap_[static_cast<std::size_t>(p.master_tdof)]);
}

// ---- make_dof_pairs ---------------------------------------------------------------------------------

namespace {

std::size_t count_bdr_vertices_local(const fem::Mesh& mesh, const Marker& marker) {
    // A set, because neighbouring faces share vertices and each must count once.
    std::unordered_set<int> vertices;
    fem::Array<int> v;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        if (!marker.contains(mesh.GetBdrAttribute(b))) continue;
        mesh.GetBdrElementVertices(b, v);
        for (int k = 0; k < v.Size(); ++k)
            vertices.insert(v[k]);
    }
    return vertices.size();
}

int count_bdr_faces_local(const fem::Mesh& mesh, const Marker& marker) {
    int count = 0;
    for (int b = 0; b < mesh.GetNBE(); ++b)
        if (marker.contains(mesh.GetBdrAttribute(b))) ++count;
    return count;
}

} // namespace

std::vector<DofPair> make_dof_pairs(const fem::FiniteElementSpace& space, const Marker& marker0,
                                    const Marker& marker1, const Types::RigidTransform& transform) {
    const int n = space.GetTrueVSize();
    const fem::Mesh& mesh = *space.GetMesh();

    const std::size_t vertices0 = count_bdr_vertices_local(mesh, marker0);
    const std::size_t vertices1 = count_bdr_vertices_local(mesh, marker1);
    if (vertices0 != vertices1) {
        std::ostringstream s;
        s << "make_dof_pairs: vertex counts disagree across the matching interface (marker0 has " << vertices0
          << ", marker1 has " << vertices1
          << "; counts are summed across MPI ranks and may double-count shared vertices in parallel)";
        throw std::runtime_error(s.str());
    }
    int faces1 = 0;
    if (mesh.GetNBE() > 0) {
        const int faces0 = count_bdr_faces_local(mesh, marker0);
        faces1 = count_bdr_faces_local(mesh, marker1);
        if (faces0 != faces1) {
            std::ostringstream s;
            s << "make_dof_pairs: boundary-face counts disagree across the matching interface (marker0 has "
              << faces0 << ", marker1 has " << faces1 << "; counts summed across MPI ranks)";
            throw std::runtime_error(s.str());
        }
    }
    const MeshIteratorMatchingInterface faces(mesh, marker0, marker1, transform);
    // A wrong transform shows up here: with 10 faces on each side but only 8 matched, the call
    // throws instead of tying part of the boundary.
    if (static_cast<int>(faces.size()) != faces1) {
        std::ostringstream s;
        s << "make_dof_pairs: the matching iterator found " << faces.size()
          << " face pairs globally but each side has " << faces1
          << " boundary faces — pairs may have been split across MPI ranks by partitioning (mesh-load "
             "matching "
             "conditions are required for parallel runs) or the meshes are non-conforming / the "
             "rotation/translation "
             "argument is wrong";
        throw std::runtime_error(s.str());
    }

    // Keyed by slave: an edge shared by two faces is visited twice, and the second visit
    // overwrites the entry instead of adding a pair that would double the coefficient.
    std::unordered_map<int, std::pair<int, double>> tied;
    tied.reserve(4096);
    std::vector<DofPair> blockPairs;
    blockPairs.reserve(4096);
    fem::Array<int> dofs0, dofs1;
    for (const auto& [b0, b1] : faces) {
        space.GetBdrElementVDofs(b0, dofs0);
        space.GetBdrElementVDofs(b1, dofs1);
        // The loop below ties entries by position, so it relies on the two lists being lined up
        // here.
        MatchDofsHelper::matchDofs(dofs0, dofs1, space, b0, b1, transform, 1e-12);
        if (dofs0.Size() != dofs1.Size())
            throw std::runtime_error("make_dof_pairs: dof size mismatch on matching interface");
        int L = dofs0.Size();
        const fem::FiniteElement* fe = space.GetBE(b0);
        if (fe && fe->GetRangeType() == fem::FiniteElement::VECTOR) {
            // Keeps the edge dofs, which come first, and leaves the interior ones to the face
            // block. At order 2 a Nédélec triangle has 8 dofs, of which 6 are on edges; a square
            // has 12, of which 8 are.
            if (fe->GetGeomType() == fem::Geometry::TRIANGLE) L = std::min(L, 3 * fe->GetOrder());
            if (fe->GetGeomType() == fem::Geometry::SQUARE) L = std::min(L, 4 * fe->GetOrder());
        }
        for (int i = 0; i < L; ++i) {
            const auto [i0, s0] = MatchDofsHelper::get_local_dof(space, dofs0[i]);
            const auto [i1, s1] = MatchDofsHelper::get_local_dof(space, dofs1[i]);
            if (i0 >= n || i1 >= n) throw std::runtime_error("make_dof_pairs: invalid local true dof number");
            // True dofs 12 and 5 with signs 1 and -1 give slave 12, master 5, coefficient -1. A
            // dof lying on both boundaries needs no tie to itself.
            if (i0 != i1) tied[std::max(i0, i1)] = {std::min(i0, i1), s0 * s1};
        }
        const auto block = MatchDofsHelper::matchFaceDofBlock(space, b0, b1, transform);
        if (!block) continue;
        const int k = static_cast<int>(block->dofs0.size());
        std::vector<std::pair<int, double>> side0(k), side1(k);
        int min0 = n, min1 = n;
        for (int j = 0; j < k; ++j) {
            side0[j] = MatchDofsHelper::get_local_dof(space, block->dofs0[j]);
            side1[j] = MatchDofsHelper::get_local_dof(space, block->dofs1[j]);
            min0 = std::min(min0, side0[j].first);
            min1 = std::min(min1, side1[j].first);
        }
        // The whole block takes one direction, because its dofs are mixed and a choice per dof
        // could make one both master and slave. The matrix gives side 0 from side 1, so it is
        // inverted when side 0 holds the masters, as with dofs {8, 9} against {20, 21}.
        const bool side1Masters = min1 < min0;
        fem::DenseMatrix M(block->matrix);
        if (!side1Masters) {
            fem::DenseMatrixInverse inverse(block->matrix);
            inverse.GetInverseMatrix(M);
        }
        const auto& slaves = side1Masters ? side0 : side1;
        const auto& masters = side1Masters ? side1 : side0;
        for (int i = 0; i < k; ++i) {
            if (slaves[i].first >= n) continue;
            for (int j = 0; j < k; ++j) {
                // Drops round-off entries, such as those an inverse leaves, which would only add
                // couplings to the reduced matrix.
                if (std::abs(M(i, j)) < 1e-12) continue;
                if (masters[j].first == slaves[i].first || masters[j].first >= n) continue;
                blockPairs.push_back(
                    {masters[j].first, slaves[i].first, M(i, j) * slaves[i].second * masters[j].second});
            }
        }
    }

    std::vector<DofPair> result;
    result.reserve(tied.size() + blockPairs.size());
    // The map's order is unspecified, which does no harm: the projection sums its entries whatever
    // the order of the pairs.
    for (const auto& [slave, master] : tied)
        result.push_back({master.first, slave, master.second});
    result.insert(result.end(), blockPairs.begin(), blockPairs.end());
    return result;
}

} // namespace ostrel

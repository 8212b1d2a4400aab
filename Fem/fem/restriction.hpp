// Restrictions of partial assembly: operators from the global vector of a space (L-vector) to the
// values each element or each face works on (E-vector), and back by their transposes.
//
//   ElementRestriction  E[d + nd·(c + vdim·e)] = sign·x[vdof], d in native or lexicographic order
//   L2FaceRestriction   F[i + nfd·(c + vdim·(s + 2f))]: the trace of side s's element on face f at
//                       face dof i, nfd = D1D^(dim-1), faces of one type in ascending face number
//
// Transposes add, so R^T R sums the contributions of the elements (faces) sharing a dof. They run as
// gathers over the L-vector (each entry sums its E-vector positions in ascending order), so that the
// threaded loops give the same bits for any number of threads.
//
// Faces: side 0 is the face's element 1 and its face dofs run lexicographically in that element's
// own axes (the lower axis fastest); side 1 is element 2, permuted into side 0's numbering, so that
// slot i of both sides sits at one point of the face. A face dof value is the element's trace at the
// face node, Σ_k u(…, k)·φ_k(ξ_face) along the normal line: a plain gather for closed bases
// (Gauss-Lobatto, positive), an interpolation for open ones. On boundary faces side 1 is written as
// zero and ignored by the transposes.
//
// Hanging faces of non-conforming meshes are interior faces: side 0 is the fine element, side 1 the
// coarse one, whose face covers more than the fine face. Side 1's values are then the coefficients,
// in side 0's face basis, of the coarse element's trace restricted to the fine face: the trace at the
// coarse face nodes (as above) times a dense nfd × nfd matrix that evaluates the coarse face basis at
// the fine face nodes, placed by the mesh's point matrix of the fine face (nodal bases: the values
// at the nodes are the fine face values). The transposes scatter through the same matrix.
#pragma once

#include "Fem/fem/fespace.hpp"
#include "Fem/general/device.hpp"
#include "Fem/linalg/operator.hpp"
#include "Fem/linalg/vector.hpp"

#include <utility>
#include <vector>

namespace fem {

class ElementRestriction : public Operator {
public:
    ElementRestriction(const FiniteElementSpace& fes, ElementDofOrdering ordering);

    void Mult(const Vector& x, Vector& y) const override;
    /// y = Rᵀx (y is sized and overwritten).
    void MultTranspose(const Vector& x, Vector& y) const override;
    void AddMultTranspose(const Vector& x, Vector& y, const double a = 1.0) const override;
    /// Rᵀ with the signs dropped: sums element diagonals into a global diagonal.
    void MultTransposeUnsigned(const Vector& x, Vector& y) const;

    int GetNE() const { return ne_; }
    int GetDofsPerElement() const { return nd_; }
    int GetVDim() const { return vdim_; }
    ElementDofOrdering GetOrdering() const { return ordering_; }

    /// The E-vector block of elements [first, first + count) of the L-vector x (signs applied).
    void GatherElements(const double* x, int first, int count, double* xe) const;
    /// Whether each vdof sits in at most one E-vector position (discontinuous spaces), so that the
    /// elements' results can go straight into the L-vector, element by element, from any thread.
    bool DisjointElements() const { return disjoint_; }
    /// y[vdof] += a·sign·ye for the block of elements [first, first + count); DisjointElements only.
    void AddElementsDisjoint(const double* ye, int first, int count, double a, double* y) const;

private:
    int ne_ = 0, nd_ = 0, vdim_ = 1;
    ElementDofOrdering ordering_;
    std::vector<int> index_; // E position -> signed vdof (−1−k: vdof k with the sign flipped)
    // Rᵀ by rows: vdof v sums the signed E positions t_index_[t_offsets_[v] … t_offsets_[v + 1]).
    std::vector<int> t_offsets_, t_index_;
    bool disjoint_ = true;
};

class L2FaceRestriction : public Operator {
public:
    L2FaceRestriction(const FiniteElementSpace& fes, ElementDofOrdering ordering, FaceType type,
                      L2FaceValues m = L2FaceValues::DoubleValued);

    /// Face values of x (side 1 of boundary faces zero). SingleValued gives side 0 only,
    /// F[i + nfd·(c + vdim·f)].
    void Mult(const Vector& x, Vector& y) const override;
    void MultTranspose(const Vector& x, Vector& y) const override;
    void AddMultTranspose(const Vector& x, Vector& y, const double a = 1.0) const override;
    /// ∂u/∂ν of each side at its face dofs, ν the outward reference normal of that side's
    /// element (two-sided layout, side 1 of boundary faces zero).
    void NormalDerivativeMult(const Vector& x, Vector& y) const;
    void NormalDerivativeAddMultTranspose(const Vector& x, Vector& y) const;

    /// Face values of faces [first, first + count) of x into out (the layout of Mult, from face
    /// `first` on).
    void GatherFaces(const double* x, int first, int count, double* out) const;

    int GetNumFaces() const { return nf_; }
    int GetFaceDofs() const { return nfd_; }
    int GetD1D() const { return d1d_; }
    FaceType GetFaceType() const { return type_; }
    /// The mesh face number of each face position.
    const std::vector<int>& GetFaceNumbers() const { return faces_; }

private:
    template <bool DERIV>
    void Gather(const double* x, int first, int count, double* y) const;
    template <bool DERIV>
    void GatherHanging(const double* x, int f, int s, int c, int nc, const double* w, double* out) const;
    template <bool DERIV>
    void Scatter(const Vector& x, Vector& y, double a) const;

    const FiniteElementSpace* fes_; // not owned
    FaceType type_;
    bool double_valued_;
    int nf_ = 0, nfd_ = 1, d1d_ = 1, vdim_ = 1, ndofs_ = 0, nl_ = 1;
    bool by_vdim_ = false;
    std::vector<int> faces_;
    // Per (face dof i, side s, face f): nl_ scalar dofs along the normal line (−1 for an absent
    // side) and the row of weights to use (end: 0 at ξ = 0, 1 at ξ = 1).
    std::vector<int> line_;
    std::vector<unsigned char> end_;
    std::vector<double> wval_[2], wder_[2]; // per end: nl_ value and outward-derivative weights
    std::vector<int> single_;               // closed bases: the one dof of each line (−1: absent)
    // Hanging faces: per (side, face) the index of its matrix in nc_interp_ (−1: a conforming side,
    // whose lines are indexed by the face dof itself). A hanging side's lines are those of the coarse
    // face nodes j, in the coarse element's own face axes, and its values are Σ_j I(i, j)·line_j,
    // I stored row by row (nfd × nfd).
    std::vector<int> nc_side_;
    std::vector<double> nc_interp_;
    // The value transpose by rows: vdof v sums t_weight_[k]·F[t_slot_[k]] over t_offsets_[v] ≤ k <
    // t_offsets_[v + 1], slots ascending.
    std::vector<int> t_offsets_, t_slot_;
    std::vector<double> t_weight_;
};

namespace pa_detail {

/// Loops over n items of the restrictions and of the PARTIAL action that touch `entries` vector
/// entries in all: threaded by forall from kThreadedEntries on (below, starting threads costs more
/// than the loop), serial otherwise. Items must write disjoint data.
constexpr long kThreadedEntries = 20000;
template <class Body>
void ForEach(int n, long entries, Body&& body) {
    if (entries >= kThreadedEntries) {
        forall(n, std::forward<Body>(body));
    } else {
        for (int i = 0; i < n; i++)
            body(i);
    }
}

/// The faces of one type in restriction order (ascending face number; interior: faces with two
/// elements, boundary: faces with one).
std::vector<int> FacesOfType(const Mesh& mesh, FaceType type);

/// The normal axis of local face lf of a segment, square or cube and whether it sits at ξ = 1.
void FaceAxis(Geometry::Type geom, int lf, int& axis, bool& at_one);

/// The index of x among the n points r (within 1e-10), or −1.
int MatchPoint(const double* r, int n, double x);

/// Lexicographic index, in element 1's face axes, of the element point eip on its local face lf
/// among the n 1-D points r: qx + n·qy (tangential axes ascending).
int LexFaceIndex(Geometry::Type geom, int lf, const IntegrationPoint& eip, const double* r, int n);

/// The 1-D points of a tensor rule on a segment or square face (n points per direction).
std::vector<double> RulePoints1D(const IntegrationRule& ir, int fdim);

} // namespace pa_detail

} // namespace fem

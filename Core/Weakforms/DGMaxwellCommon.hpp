// Pieces shared by the matrix-free DG Maxwell integrators: the checks of the six-component L2 space
// of hexahedra they run on (Ex, Ey, Ez, Hx, Hy, Hz, each a block of the scalar basis), the current
// batch of element or face vectors, the refusal of non-finite coefficient samples, and the face
// helpers: the common face set-up, coefficients sampled at the face points, face sets with side
// weights (FaceCouplingOverride) and their masks, and the 2 × 2 side-coupling ("jump") kernels.
//
// Face conventions: the faces of one type are taken in restriction order (ascending mesh face
// number; positions f = 0 … nf − 1); side 0 is element 1 of the face, side 1 element 2; points and
// trace dofs are numbered lexicographically in side 0's face axes (q = qx + Q1D·qy). Two-sided face
// vectors of one component are (D1D, D1D, 2, nf), of the field (D1D, D1D, 6, 2, nf). The normal
// points out of side 0; a jump is side 0 minus side 1.
#pragma once

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/fem/pa_data.hpp"
#include "Fem/linalg/vector.hpp"
#include "Fem/mesh/mesh.hpp"

#include <initializer_list>
#include <memory>
#include <unordered_set>
#include <vector>

namespace ostrel::Core::WeakForms::dgmaxwell {

/// Refuses a space the DG Maxwell kernels cannot serve, naming `who`: a mesh that is not 3-D or
/// holds an element that is not a hexahedron, a space that is not a discontinuous space of tensor
/// VALUE elements of one order, or a component count not in `vdims`. Returns the typical element
/// (nullptr for a mesh without elements).
const fem::FiniteElement* CheckHexL2Space(const fem::FiniteElementSpace& fes, const char* who,
                                          std::initializer_list<int> vdims);

/// The batch of the vectors a product receives (all `total` entities outside a batch), after
/// checking that x and y hold `per_entity` values for each of its entities.
fem::pa::Batch CheckedBatch(const char* who, int total, long per_entity, const fem::Vector& x,
                            const fem::Vector& y);

/// Refuses a non-finite coefficient sample, naming the integrator, the quantity and the entity.
void CheckFinite(double v, const char* who, const char* what, const char* entity, int index);

/// Mesh face numbers (not attributes).
using FaceSet = std::unordered_set<int>;

/// A face integrator restricted to the faces of `faces`, the receiving side weighting its own trace by
/// self_weight and the opposite one by neighbor_weight. Without one an integrator acts on every face
/// with the plain jump (1, −1).
struct FaceCouplingOverride {
    double self_weight = 1.0;
    double neighbor_weight = -1.0;
    std::shared_ptr<const FaceSet> faces;
};

/// The common set-up of the face integrators on the faces of `type`: refuses a mesh that is not 3-D
/// ("Maxwell DG PA integrators require a 3D mesh.") before anything else, then a space the kernels
/// cannot serve (naming `who`, components as listed in vdims); sets nf to the number of faces of the
/// type and returns the face rule (`rule` when given, else DGTraceIntegrator's rule of the trace
/// element), or nullptr when nf is 0, leaving geom, maps, D1D and Q1D as they were. Otherwise geom
/// holds the face factors of geom_flags, maps the trace element's TENSOR tables, D1D and Q1D their sizes.
const fem::IntegrationRule* PAJumpSetupCommon(const fem::FiniteElementSpace& fes, fem::FaceType type,
                                              fem::MemoryType mt, int& nf,
                                              const fem::FaceGeometricFactors*& geom,
                                              const fem::DofToQuad*& maps, int& D1D, int& Q1D, int geom_flags,
                                              const char* who, const fem::IntegrationRule* rule = nullptr,
                                              std::initializer_list<int> vdims = {6});

/// beta at the face points: one value for a ConstantCoefficient, else Q1D²·nf values at q + Q1D²·f,
/// the mean of the two sides' values on interior faces and side 0's value on boundary faces. A face
/// count other than nf is refused before anything is written; so is a non-finite value, naming `who`
/// and the face.
void EvaluateBetaAtFaceQPoints(fem::Coefficient& beta, fem::Mesh* mesh, const fem::IntegrationRule& ir,
                               fem::FaceType type, int nf, int Q1D, fem::Vector& beta_q,
                               const char* who = "EvaluateBetaAtFaceQPoints");

/// 1 for the faces of the type whose mesh number is in the override's set, else 0 (nf entries). A face
/// number outside [0, number of mesh faces) is refused, naming the smallest; numbers of faces of the
/// other type are ignored.
void BuildFaceMask(const FaceCouplingOverride& ovr, const fem::Mesh* mesh, fem::FaceType type, int nf,
                   fem::Vector& face_mask);

/// The mesh face numbers of the faces of the type, in position order.
std::vector<int> FacesOfType(const fem::Mesh& mesh, fem::FaceType type);

/// y_s += (Btᵀ⊗Btᵀ)·Σ_t D_st ∘ ((B⊗B)·x_t) on nf faces, D_st = face_op[q + Q1D²·(s + 2·(t + 2·f))]
/// (transposed: D_ts). The members of (D1D, Q1D) = (2, 2) … (5, 6) (Q1D = D1D or D1D + 1) are compiled
/// for their sizes, every other pair runs the generic member (generic forces it); D1D and Q1D above
/// the device limits (24) are refused.
template <bool T_TRANSPOSE>
void PAJumpApplyDispatch3D(int nf, const fem::Array<double>& B, const fem::Array<double>& Bt,
                           const double* face_op, const fem::Vector& x, fem::Vector& y, int D1D, int Q1D,
                           bool generic = false);

/// The mesh face number of a face transformation (those of boundary faces made from a boundary
/// element carry the boundary element's number).
int FaceNumber(const fem::FaceElementTransformations& Trans);

/// The unit normal of Trans at its current point (out of element 1).
void UnitNormal(fem::FaceElementTransformations& Trans, double n[3]);

/// Positions [begin, end) of a sorted position list that fall in the batch [first, first + count).
std::pair<size_t, size_t> PositionsInBatch(const std::vector<int>& sorted, int first, int count);

} // namespace ostrel::Core::WeakForms::dgmaxwell

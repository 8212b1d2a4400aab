// Quadrature-point data the partial-assembly integrators keep, and the loops that fill it.
//
// Elements: the tables of one element type on one rule (1-D TENSOR tables on squares and cubes,
// lexicographic full tables elsewhere) and the per-point data D of pa_kernels.hpp.
// Faces: the trace element's 1-D tables on the face rule and per-point data over the faces of one
// type in restriction order, points numbered lexicographically in element 1's face axes.
//
// Forms apply the kernels batch by batch (consecutive elements or faces, one batch per thread at a
// time): while a BatchScope lives on a thread, the E-vectors handed to the integrators' PA actions on
// that thread hold only the batch's entities; outside one they hold all entities.
#pragma once

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/fem/pa_kernels.hpp"
#include "Fem/linalg/vector.hpp"

#include <functional>
#include <vector>

namespace fem::pa {

/// Consecutive entities (elements or faces) [first, first + count).
struct Batch {
    int first = 0;
    int count = 0;
};

/// Sets the batch of the E-vectors on this thread for its lifetime (scopes nest).
class BatchScope {
public:
    BatchScope(int first, int count);
    ~BatchScope();
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;

    /// The batch set on this thread, else all `total` entities.
    static Batch Current(int total);

private:
    Batch saved_;
    bool had_;
};

struct ElementData {
    int ne = 0, dim = 0, nd = 0, nq = 0, d1d = 0, q1d = 0;
    bool tensor = false;
    const DofToQuad* maps = nullptr; // TENSOR tables (tensor elements); owned by the element
    std::vector<double> B, G;        // full tables in lexicographic dof order (other elements)
    const IntegrationRule* ir = nullptr;
    Vector D, Dt; // per-point data (Dt: the transposed tensor of non-symmetric diffusion)
    TensorKernel kernel = nullptr, kernel_t = nullptr;

    /// y += A x on the E-vectors of the current batch with the given kernel kind (kernel: the tensor
    /// kernel to use instead of `kernel`; transpose_data: use Dt).
    void Apply(Kind kind, const Vector& x, Vector& y, bool transpose_data = false,
               TensorKernel use = nullptr) const;
    void Diagonal(Kind kind, Vector& diag) const;
};

/// Whether the element kernels apply to fes: a scalar space (vdim 1) of H1 or L2 VALUE elements of
/// one geometry, dimension = space dimension, no dof transformations.
bool ElementKernelsApply(const FiniteElementSpace& fes);

/// Sizes and tables for fes on the rule ir (the point data D is left to the caller).
void InitElementData(const FiniteElementSpace& fes, const IntegrationRule& ir, ElementData& pa);

struct FaceData {
    int nf = 0, dim = 0, d1d = 1, q1d = 1, nfd = 1, nq = 1;
    const DofToQuad* maps = nullptr; // trace element TENSOR tables (faces of dimension ≥ 1)
    const IntegrationRule* ir = nullptr;
    Vector D;

    /// The 2 × 2 side-coupling kernel: y_s += (Bᵀ⊗Bᵀ) Σ_t D(q, s, t, f) (B⊗B) x_t, D laid out as
    /// [q + nq·(s + 2·(t + 2f))]; with transpose D(q, t, s).
    void ApplyJump(const Vector& x, Vector& y, bool transpose) const;
};

/// Whether face kernels apply: an L2 space of tensor VALUE elements, vdim 1, dimension 2 or 3 equal
/// to the space dimension.
bool FaceKernelsApply(const FiniteElementSpace& fes);

/// The faces of the type, the trace tables on ir and the point loop: fn(fi, q, ip, ftr) for every
/// face position fi and rule point ip, with q its lexicographic index and ftr positioned at it.
void InitFaceData(const FiniteElementSpace& fes, FaceType type, const IntegrationRule& ir, FaceData& pa);
void ForEachFacePoint(Mesh& mesh, FaceType type, const IntegrationRule& ir,
                      const std::function<void(int fi, int q, const IntegrationPoint& ip,
                                               FaceElementTransformations& ftr)>& fn);

/// The first face of the type (−1 when there is none).
int FirstFace(const Mesh& mesh, FaceType type);

} // namespace fem::pa

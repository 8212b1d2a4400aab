#pragma once
// Interior-penalty DG face terms of a diffusion operator −∇·(k∇u) on a scalar discontinuous space
// of a three-dimensional mesh, through the ceed layer:
//
//   a(u, v) = Σ_F −∫ {k∇u·n}[v] + σ ∫ {k∇v·n}[u] + κ ∫ {k/h}[u][v]     (assembleDGDiffusionFaces)
//   b_i     = Σ_F  ∫ σ g k ∇φ_i·n + κ g (k/h) φ_i                     (assembleDGDirichletLoad)
//
// with [w] = w₁ − w₂, {w} = (w₁ + w₂)/2, n the unit normal out of the face's first element and
// 1/h = (face area element)/(volume element) at the point; on a boundary face side 1 stands alone.
// Faces are grouped by how they sit in their elements (FaceConfig), so one tabulation of the
// element basis at the face points serves a group; geometry and coefficients are folded into
// per-point data on the calling thread, and the ceed operators only combine that data with the
// basis. Group g runs on context g mod W (W contexts), and the per-context results are summed in a
// fixed order, so the result depends on W but not on thread scheduling.
//
// Every element next to a selected face must carry one finite element (one geometry, one order);
// other meshes are refused, naming the two elements that differ.
#include <ceed.h>

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <memory>
#include <tuple>
#include <vector>

namespace ostrel::Core::WeakForms::FastIntegrators {

/// The DG Dirichlet load of boundary value g for the boundary elements whose attribute a has a
/// non-zero flags[a − 1] (flags must cover every boundary attribute). Vector of the space's size.
std::unique_ptr<fem::Vector> assembleDGDirichletLoad(fem::FiniteElementSpace& space, fem::Coefficient& g,
                                                     fem::Coefficient& k, double sigma, double kappa,
                                                     const fem::Array<int>& flags);

/// The face matrix A = −F + σFᵀ + P over every interior face (when `interior_faces`) and the
/// boundary elements selected by `bdr_flags` (null or empty: none), finalised, vsize × vsize.
std::unique_ptr<fem::SparseMatrix> assembleDGDiffusionFaces(fem::FiniteElementSpace& space,
                                                            fem::Coefficient& k, double sigma, double kappa,
                                                            bool interior_faces,
                                                            const fem::Array<int>* bdr_flags);

namespace dg {

/// Key of a face group: faces with equal keys see their quadrature points at the same reference
/// positions of their elements.
struct FaceConfig {
    int geom = 0;       ///< face geometry
    int elem1Face = 0;  ///< 64 × local face number + orientation in element 1
    int elem2Face = -1; ///< the same in element 2; −1 on a boundary face
    bool interior = false;

    bool operator<(const FaceConfig& o) const {
        return std::tie(geom, elem1Face, elem2Face, interior) <
               std::tie(o.geom, o.elem1Face, o.elem2Face, o.interior);
    }
};

/// Per-group data of the Dirichlet load. Tables: interp Q × ndof (q·ndof + d); grad 3 × Q × ndof
/// ((c·Q + q)·ndof + d, reference derivatives); gradData F × 3 × Q (σ·adj(J₁)·ni);
/// valueData F × Q (κ·g·k·|nor|²·w/|J₁|); dofs F × ndof.
struct DirCfg {
    int ndof = 0;
    int nqpts = 0;
    int nfaces = 0;
    std::vector<double> interp, grad, gradData, valueData;
    std::vector<int> dofs;
};

/// Per-group data of the face matrix (layouts as in DirCfg; the jump table has ndof1 + ndof2
/// columns, side 2 negated; side-2 tables have max(ndof2, 1) columns and stay zero on a boundary
/// group).
struct ConfigData {
    bool interior = false;
    int ndof1 = 0, ndof2 = 0, ndof = 0;
    int nqpts = 0;
    std::vector<double> jumpInterp, jumpGrad, interp1, grad1, interp2, grad2;
    std::vector<double> flux1, flux2, penalty;
    std::vector<int> dofs, dofs1, dofs2;
    int nfaces = 0;
};

/// The Dirichlet-load groups of the selected boundary elements, in key order.
std::vector<DirCfg> buildDirichletData(fem::FiniteElementSpace& space, fem::Coefficient& g,
                                       fem::Coefficient& k, double sigma, double kappa,
                                       const fem::Array<int>& flags);

/// The data of one group of faces (face indices when interior, boundary-element indices otherwise).
ConfigData buildConfigData(fem::FiniteElementSpace& space, fem::Coefficient& k, double kappa,
                           const std::vector<int>& ids, bool interior);

/// A table basis (tetrahedron topology whatever the element, zero weights: the data carry them).
CeedBasis makeExplicitBasis(Ceed ceed, int ndof, int Q, const std::vector<double>& interp,
                            const std::vector<double>& grad);

} // namespace dg

} // namespace ostrel::Core::WeakForms::FastIntegrators

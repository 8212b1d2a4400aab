// Internal: the variable-order parts of FiniteElementSpace (fespace_var.cpp), called by
// fespace.cpp. Not part of the library's interface.
#pragma once

#include "Fem/fem/fespace.hpp"

#include <memory>
#include <vector>

namespace fem {

struct FiniteElementSpace::VarOrder {
    std::vector<int> order; // per element
    int max_order = 0;
    // The collection of each order in use (index: order), kept for the life of the process so
    // that element pointers handed out stay valid.
    std::vector<const FiniteElementCollection*> fec;
    // Dof variants of edges and faces (H1): entity x has variants k = I[x] .. I[x+1]-1 of order
    // p[k] (ascending: the first holds the true dofs) whose dofs start at off[k].
    std::vector<int> edge_I, edge_p, edge_off;
    std::vector<int> face_I, face_p, face_off;
    // Per face: the lowest order of its elements.
    std::vector<int> face_min;
};

namespace detail {
/// Orientation o of the vertex list `test` of a shared entity relative to `base`
/// (test[Orient[o][i]] = base[i]); defined in fespace.cpp.
int EntityOrientation(Geometry::Type g, const int* base, const int* test);
/// The hanging vertices, edges and faces of a non-conforming mesh (fespace_var.cpp).
struct Hanging;
} // namespace detail

struct VarOrderOps {
    /// Numbering, dof lists and true dofs of a variable-order space (s.var_ set).
    static void Construct(FiniteElementSpace& s);
    static const FiniteElement* ElementFE(const FiniteElementSpace& s, int e);
    static const FiniteElement* BdrElementFE(const FiniteElementSpace& s, int b);
    static const FiniteElement* FaceFE(const FiniteElementSpace& s, int f);
    static const FiniteElement* EdgeFE(const FiniteElementSpace& s, int edge);
    static const FiniteElement* TraceFE(const FiniteElementSpace& s, int e, Geometry::Type g);
    static void FaceDofs(const FiniteElementSpace& s, int f, Array<int>& dofs);
    static void EdgeDofs(const FiniteElementSpace& s, int edge, Array<int>& dofs);
    /// Every dof (of every order) of the entities of marked boundary elements.
    static void EssentialDofs(const FiniteElementSpace& s, const Array<int>& bdr_attr_is_ess,
                              Array<int>& ess_dofs);
    /// Before a mesh change is taken in: the orders of the new elements, children keeping their
    /// parent's order (parents: the refinement's parent of each element, or null when the mesh
    /// gave none). Throws, changing nothing, when they cannot be known.
    static std::shared_ptr<const FiniteElementSpace::VarOrder>
    OrdersAfterMeshChange(const FiniteElementSpace& s, const std::vector<int>* parents);
    static void BuildInterpolation(FiniteElementSpace& s, const detail::Hanging& hanging);
    static std::shared_ptr<FiniteElementSpace::VarOrder> MakeVar(const FiniteElementCollection& fec,
                                                                 std::vector<int> order);
    /// The update operator composed with P·R, so that transferred fields are conforming.
    static void MakeConforming(FiniteElementSpace& s, std::unique_ptr<SparseMatrix>& M);
    static void PRefine(FiniteElementSpace& s, const Array<pRefinement>& refs, bool want_transfer);
    /// Throws with `what` when the space is variable-order (features that do not take it).
    static void Refuse(const FiniteElementSpace& s, const char* what);
};

} // namespace fem

// What the mesh readers do inside a mesh they build (a friend of Mesh): not for other callers.
#pragma once

#include "Fem/general/error.hpp"
#include "Fem/general/huge_pages.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/mesh/mesh_threads.hpp"

#include <algorithm>
#include <vector>

namespace fem {

// What the readers do inside a mesh they build.
class MeshReaderAccess {
public:
    /// Installs the elements (or boundary elements) of a mesh being built, which takes them over;
    /// the mesh must have none yet.
    static void SetElements(Mesh& m, Array<Element*>& list, bool boundary) {
        Array<Element*>& own = boundary ? m.boundary : m.elements;
        FEM_VERIFY(own.Size() == 0, "SetElements: the mesh has elements already");
        own.Swap(list);
        (boundary ? m.NumOfBdrElements : m.NumOfElements) = own.Size();
    }

    /// Room for the n elements of a mesh being built in one block the mesh owns (from huge pages), made
    /// with MakePooledElement; the mesh must have no elements yet.
    static void ReserveElementPool(Mesh& m, std::size_t n) {
        FEM_VERIFY(m.elements.Size() == 0, "ReserveElementPool: the mesh has elements already");
        m.element_pool_.Reset(n);
        AdviseHugePages(m.element_pool_.Data(), n * sizeof(Element));
    }
    /// Makes element k of the pool, of the class of its kind (any thread, each k once).
    static Element* MakePooledElement(Mesh& m, std::size_t k, Geometry::Type g, const int* v, int attr) {
        return m.element_pool_.MakeOfKind(k, g, v, attr);
    }

    /// The bisection marks Finalize(true, ...) makes, on a mesh of simplices.
    static void MarkForBisection(Mesh& m) {
        if (m.NumOfElements > 0 && m.AllSimplices()) m.MarkForBisection();
    }

    static void SetNodesKind(Mesh& m, bool discont, int ordering) {
        m.DropNodesObjects();
        m.nodes_discont_ = discont;
        m.nodes_ordering_ = ordering;
    }

    /// The topology of a volume mesh whose elements were reordered by `order` (order[old] = new) since
    /// it was read, with the boundary elements of the faces that have none made as a build before the
    /// reordering would have made them: faces are numbered where they first appear, so those faces
    /// come by original element, then local face, each with its element's local vertex list.
    static void BuildTopologyOfReordered(Mesh& m, const Array<int>& order) {
        FEM_VERIFY(m.Dim == 3 && order.Size() == m.NumOfElements,
                   "BuildTopologyOfReordered: a volume mesh and one entry per element");
        m.FinalizeTopology(false);
        std::vector<char> has_bdr(static_cast<size_t>(m.NumOfFaces), 0);
        int new_attr = 1;
        for (int b = 0; b < m.NumOfBdrElements; ++b) {
            has_bdr[static_cast<size_t>(m.be_to_face_[b])] = 1;
            new_attr = std::max(new_attr, m.boundary[b]->GetAttribute() + 1);
        }
        // A file that lists its whole boundary leaves no face to cover: found on the threads first.
        if (mesh_threads::FirstOf(m.NumOfFaces, [&](long f) {
                return m.faces_info[static_cast<int>(f)].Elem2No < 0 && !has_bdr[static_cast<size_t>(f)];
            }) < 0)
            return;
        const int before = m.NumOfBdrElements;
        for (int e = 0; e < m.NumOfElements; ++e) {
            const int i = order[e];
            const int* row = m.el_to_face_.GetRow(i);
            for (int lf = 0; lf < m.el_to_face_.RowSize(i); ++lf) {
                const int f = row[lf];
                if (m.faces_info[f].Elem2No >= 0 || has_bdr[static_cast<size_t>(f)]) continue;
                has_bdr[static_cast<size_t>(f)] = 1;
                Element* be = m.faces[f]->Duplicate();
                be->SetAttribute(new_attr);
                m.AddBdrElement(be);
                m.be_to_face_.push_back(f);
            }
        }
        if (m.NumOfBdrElements == before) return;
        m.BuildBdrToFace();
        m.SetAttributes();
    }
};

} // namespace fem

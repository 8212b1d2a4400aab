// Collects the coarse-to-fine embeddings of a refinement: for every fine element its parent and its
// point matrix (the child's reference vertices in the parent's reference coordinates), with equal
// point matrices of one geometry stored once. Internal to the refinement code.
#pragma once

#include "Fem/mesh/mesh.hpp"

#include <map>
#include <vector>

namespace fem::detail {

/// The children of uniform refinement of g (tetrahedra split along inner diagonal `tet_diag`: 0 m01–m23,
/// 1 m02–m13, 2 m03–m12): child k's vertex j is the average of the parent's local vertices in entry [k][j].
std::vector<std::vector<std::vector<int>>> RefinementChildSets(Geometry::Type g, int tet_diag = 0);

/// The inner diagonal uniform refinement splits a tetrahedron with vertices x[0..3] along: the shortest.
int ShortestTetDiagonal(const double* const x[4]);

class EmbeddingTable {
public:
    /// Records fine element `fine`: parent and the dim × nverts point matrix, column-major.
    void Set(int fine, Geometry::Type g, int parent, const double* pm) {
        const int n = Geometry::Dimension[g] * Geometry::NumVerts[g];
        std::vector<double> key(pm, pm + n);
        auto& index = index_[g];
        auto it = index.find(key);
        int m;
        if (it == index.end()) {
            m = int(matrices_[g].size());
            index.emplace(key, m);
            matrices_[g].push_back(std::move(key));
        } else {
            m = it->second;
        }
        if (int(embeddings_.size()) <= fine) embeddings_.resize(fine + 1);
        embeddings_[fine] = Embedding(parent, m);
    }

    /// Writes the collected transforms (every fine element must have been set).
    void Finish(CoarseFineTransformations& out) const {
        out.Clear();
        for (int g = 0; g < Geometry::NumGeom; g++) {
            const auto& mats = matrices_[g];
            if (mats.empty()) continue;
            const int dim = Geometry::Dimension[g], nv = Geometry::NumVerts[g];
            out.point_matrices[g].SetSize(dim, nv, int(mats.size()));
            for (int k = 0; k < int(mats.size()); k++)
                for (int j = 0; j < nv; j++)
                    for (int i = 0; i < dim; i++)
                        out.point_matrices[g](i, j, k) = mats[k][i + dim * j];
        }
        out.embeddings.SetSize(int(embeddings_.size()));
        for (int k = 0; k < int(embeddings_.size()); k++)
            out.embeddings[k] = embeddings_[k];
    }

private:
    std::map<std::vector<double>, int> index_[Geometry::NumGeom];
    std::vector<std::vector<double>> matrices_[Geometry::NumGeom];
    std::vector<Embedding> embeddings_;
};

} // namespace fem::detail

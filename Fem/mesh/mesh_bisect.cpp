// Conforming local refinement of simplex meshes and the transforms of the last refinement.
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

namespace fem {

void CoarseFineTransformations::Clear() {
    for (auto& pm : point_matrices) {
        pm.SetSize(0, 0, 0);
    }
    embeddings.DeleteAll();
}

const CoarseFineTransformations& Mesh::GetRefinementTransforms() const {
    return refinement_transforms_;
}

void Mesh::GeneralRefinement(const Array<int>& el_to_refine, int nonconforming, int nc_limit) {
    Array<Refinement> refinements;
    for (int i = 0; i < el_to_refine.Size(); i++) {
        refinements.Append(Refinement(el_to_refine[i]));
    }
    GeneralRefinement(refinements, nonconforming, nc_limit);
}

void Mesh::GeneralRefinement(const Array<Refinement>& refinements, int nonconforming, int) {
    if (refinements.Size() == 0) {
        return;
    }
    (void)nonconforming;
    FEM_ABORT("Mesh::GeneralRefinement is not available yet");
}

} // namespace fem

#pragma once
// A boundary load such as the tangential field n × H takes its normal from the boundary element's
// orientation. On a face of the mesh boundary that normal points out of the mesh; on a face inside the mesh
// it points out of the face's first element, whichever side that is. A model on part of the mesh applies a
// condition on its region's boundary from its own side: where the element's normal points into the region,
// the load's sign is turned.
#include "Core/Mesh/Marker.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Fem/fem/eltrans.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace fem {
class Mesh;
}

namespace ostrel::Electromagnetics::Common {

/// Per boundary element of the mesh: 1 where the element carries an attribute of `faces` and its normal
/// points into `region` (into the region's element beside it), 0 elsewhere.
std::shared_ptr<std::vector<char> const> inwardBoundaryElements(fem::Mesh& mesh, Marker const& faces,
                                                                Marker const& region);

/// A load condition acts from the model's side of the region's boundary. On faces with the region on both
/// sides it would act from both (a face inside the region), on faces with the region on neither it does
/// nothing: either is an error naming the condition (`kind` '`name`'), the boundary attribute and the
/// number of faces. Nothing without a loaded mesh.
Validation regionBoundaryIssues(std::string_view kind, std::string_view name, Marker const& faces,
                                Marker const& region);

/// Whether T is a boundary element flagged in `inward` (false without flags).
inline bool pointsIntoRegion(std::vector<char> const* inward, fem::ElementTransformation const& T) {
    return inward && T.ElementType == fem::ElementTransformation::BDR_ELEMENT && T.ElementNo >= 0 &&
           static_cast<std::size_t>(T.ElementNo) < inward->size() &&
           (*inward)[static_cast<std::size_t>(T.ElementNo)] != 0;
}

} // namespace ostrel::Electromagnetics::Common

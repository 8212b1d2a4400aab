#pragma once
// Projection of named coefficient functions onto a body's sub-mesh, the step between the functions of
// the whole mesh and the files of one body.
//
// Every save builds seven spaces on the body's sub-mesh (order p of the save, three space dimensions,
// components stored by nodes): a constant scalar space (L2, order 0), continuous scalar, vector and
// symmetric-tensor spaces (H1 on Gauss-Lobatto points, 1, 3 and 6 components) and discontinuous ones
// (L2 on Gauss-Legendre points). A function goes to the space its kind and field support ask for:
//
//   kind            | support 0 or 1   | 2 continuous      | 3 discontinuous
//   scalar          | constant scalar  | continuous scalar | discontinuous scalar
//   vector          | refused          | continuous vector | discontinuous vector
//   matrix          | refused          | continuous tensor | discontinuous tensor (xx yy zz yz xz xy)
//   complex vector  | refused          | continuous vector | discontinuous vector (two fields, -Real, -Imag)
//   "<name>-Real" / "<name>-Imag" of a complex vector: always the continuous vector space.
//
// Values are the element-wise interpolation of the function at each element's nodes, evaluated on the
// parent element the sub-mesh element came from; a node shared by several elements keeps the value of
// the element with the highest index.
#include "Numerics/Spaces/FeSpaces.hpp"

#include <memory>
#include <string>
#include <vector>

namespace fem {
class DataCollection;
class GridFunction;
class Mesh;
class SubMesh;
} // namespace fem
class CoefficientFunctionManager;

namespace ostrel::FieldExport {

/// The seven projection spaces of one body and save, built in this order.
struct ProjectionSpaces {
    /// Builds all seven on the (possibly curved) sub-mesh with export order p.
    ProjectionSpaces(fem::Mesh& subMesh, int p);

    FeSpaceLTwo constantScalar;
    FeSpaceHOne continuousScalar;
    FeSpaceHOne continuousVector;
    FeSpaceHOne continuousTensor;
    FeSpaceLTwo discontinuousScalar;
    FeSpaceLTwo discontinuousVector;
    FeSpaceLTwo discontinuousTensor;
};

/// Projects the function called `name` onto the sub-mesh and registers the result with the collection
/// under `name` (or under `name`-Real and `name`-Imag for a complex vector function). The grid
/// functions are appended to `fields`, which owns them; the collection only refers to them. Throws the
/// manager's not-found error for an unknown name, "Unknown CffEngine" for an unknown kind, and a message
/// followed by the name for a field support the table above refuses; an error of an engine on a worker
/// thread is rethrown here, and nothing of that field is registered.
void projectField(const CoefficientFunctionManager& functions, const fem::SubMesh& subMesh,
                  const ProjectionSpaces& spaces, const std::string& name, fem::DataCollection& collection,
                  std::vector<std::unique_ptr<fem::GridFunction>>& fields);

} // namespace ostrel::FieldExport

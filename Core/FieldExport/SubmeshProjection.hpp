#pragma once
// Projection of named coefficient functions onto a body's sub-mesh, the step between the functions of
// the whole mesh and the files of one body.
//
// A save has seven spaces on the body's sub-mesh (order p of the save, three space dimensions,
// components stored by nodes), each built when a field first needs it: a constant scalar space (L2,
// order 0), continuous scalar, vector and symmetric-tensor spaces (H1 on Gauss-Lobatto points, 1, 3 and
// 6 components) and discontinuous ones (L2 on Gauss-Legendre points). Fields of one family and shape
// share their space. A function goes to the space its kind and field support ask for:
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

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace fem {
class DataCollection;
class FiniteElementSpace;
class GridFunction;
class Mesh;
class SubMesh;
} // namespace fem
class CoefficientFunctionManager;

namespace ostrel::FieldExport {

/// The seven projection spaces of one body and save. Each is built on first use and kept until the
/// object goes, so every field of one family and shape shares it. Not thread-safe: the fields of a save
/// are projected one after the other.
class ProjectionSpaces {
public:
    /// Keeps the (possibly curved) sub-mesh (not owned; it must outlive the spaces) and export order p;
    /// `geometries`, when not 0, are the geometries of its elements (bit g for geometry g) as the caller
    /// has just read them.
    ProjectionSpaces(fem::Mesh& subMesh, int p, unsigned geometries = 0);
    ~ProjectionSpaces();
    ProjectionSpaces(const ProjectionSpaces&) = delete;
    ProjectionSpaces& operator=(const ProjectionSpaces&) = delete;

    const FeSpaceLTwo& constantScalar() const;
    const FeSpaceHOne& continuousScalar() const;
    const FeSpaceHOne& continuousVector() const;
    const FeSpaceHOne& continuousTensor() const;
    const FeSpaceLTwo& discontinuousScalar() const;
    const FeSpaceLTwo& discontinuousVector() const;
    const FeSpaceLTwo& discontinuousTensor() const;

    /// How many of the seven have been built so far.
    int built() const;

    /// For each scalar dof of one of the seven spaces, the highest element that lists it (-1: none): the
    /// element whose value the dof keeps. Found on first use and kept with the spaces.
    const std::vector<int>& lastElements(const fem::FiniteElementSpace& space) const;

    /// Whether the field's values, written as they are, are those of its projection onto the continuous
    /// scalar space, without building that space: a scalar grid function on the very mesh, of a space of
    /// the same collection (not of variable order), whose basis is exactly one at its own node and zero
    /// at the others, with finite values.
    bool holdsAsItIs(const fem::GridFunction& field) const;

private:
    fem::Mesh* mesh; // not owned
    int order;
    unsigned geometries; // of the elements, or 0: not known
    mutable std::unique_ptr<FeSpaceLTwo> constant;
    mutable std::unique_ptr<FeSpaceHOne> continuous[3];    // 1, 3 and 6 components
    mutable std::unique_ptr<FeSpaceLTwo> discontinuous[3]; // 1, 3 and 6 components
    mutable std::deque<std::pair<const fem::FiniteElementSpace*, std::vector<int>>> lasts;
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

/// The same on the whole mesh the functions live on (spaces built on that mesh): each element evaluated on
/// itself, exactly as a sub-mesh holding every element evaluates on its parent's elements.
void projectFieldOnMesh(const CoefficientFunctionManager& functions, const fem::Mesh& mesh,
                        const ProjectionSpaces& spaces, const std::string& name,
                        fem::DataCollection& collection,
                        std::vector<std::unique_ptr<fem::GridFunction>>& fields);

/// The grid function a file of the spaces' mesh (all its elements, or some of them) takes as it is for the
/// function called `name`: that of a scalar function of continuous support whose engine is a grid function
/// the spaces hold as it is (ProjectionSpaces::holdsAsItIs); null for any other function, and for a name
/// that is not registered (projecting it reports that).
const fem::GridFunction* fieldAsItIs(const CoefficientFunctionManager& functions,
                                     const ProjectionSpaces& spaces, const std::string& name);

/// What a file of the whole mesh needs of the function called `name`: a scalar function of continuous
/// support that is a grid function the spaces hold as it is (ProjectionSpaces::holdsAsItIs) is registered
/// with the collection itself, which writes the values its projection would give without projecting;
/// any other goes through projectFieldOnMesh.
void addFieldOnMesh(const CoefficientFunctionManager& functions, const fem::Mesh& mesh,
                    const ProjectionSpaces& spaces, const std::string& name, fem::DataCollection& collection,
                    std::vector<std::unique_ptr<fem::GridFunction>>& fields);

} // namespace ostrel::FieldExport

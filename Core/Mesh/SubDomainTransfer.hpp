#pragma once
// Copies the field values of the elements a partial remesh carried over unchanged, from a grid function
// on the old mesh to one on the new mesh. Values inside the re-meshed region stay zero.
#include <unordered_map>
#include <utility>
#include <vector>

namespace fem {
class Mesh;
class GridFunction;
} // namespace fem
class Marker;

class SubDomainTransfer {
public:
    /// Pairs (old element, new element) for every old element outside `region` that the map carries over.
    SubDomainTransfer(const fem::Mesh& old_mesh, const fem::Mesh& new_mesh, const Marker& region,
                      const std::unordered_map<int, int>& element_map);

    /// Zeroes `new_gf`, then copies the element values of every carried-over element.
    void Transfer(const fem::GridFunction& old_gf, fem::GridFunction& new_gf) const;

    const std::vector<std::pair<int, int>>& getPairs() const { return pairs; }

private:
    std::vector<std::pair<int, int>> pairs;
};

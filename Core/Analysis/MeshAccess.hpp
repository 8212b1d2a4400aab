#pragma once
// MeshAccess: one sequential view of the elements a marker's location refers to, the volume elements
// of the simulation's mesh or its boundary elements: their count, the attribute of each and its
// element transformation. The caller tests each attribute against the marker itself. The
// transformation handed out belongs to the accessor and is overwritten by the next call, so an
// accessor is used by one thread at a time.
#include "Fem/fem/eltrans.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace fem {
class Mesh;
}
class Marker;

class MeshAccess {
public:
    virtual ~MeshAccess() = default;
    virtual int getNE() const = 0;
    virtual int getAttribute(int i) const = 0;
    virtual fem::ElementTransformation* getTransformation(int i) const = 0;

    /// The accessor for the marker's location: Volume or Boundary; any other location is refused.
    static std::unique_ptr<MeshAccess> getAccess(Marker const& marker);
};

class MeshAccessVolume : public MeshAccess {
public:
    explicit MeshAccessVolume(fem::Mesh const* mesh) : mesh(mesh) {}
    int getNE() const override;
    int getAttribute(int i) const override;
    fem::ElementTransformation* getTransformation(int i) const override;

private:
    fem::Mesh const* mesh; // not owned
    mutable fem::IsoparametricTransformation transformation;
};

class MeshAccessBoundary : public MeshAccess {
public:
    explicit MeshAccessBoundary(fem::Mesh const* mesh) : mesh(mesh) {}
    int getNE() const override;
    int getAttribute(int i) const override;
    fem::ElementTransformation* getTransformation(int i) const override;

private:
    fem::Mesh const* mesh; // not owned
    mutable fem::IsoparametricTransformation transformation;
};

/// Which element attributes a marker selects, asked of the marker once per attribute the mesh lists
/// (attributes) rather than once per element: selected(a) is marker.contains(a) != complement. An
/// attribute the list lacks is asked of the marker directly. The marker must outlive the selection.
class AttributeSelection {
public:
    AttributeSelection(fem::Mesh const& mesh, Marker const& marker, bool complement = false);
    bool selected(int attribute) const {
        if (attribute >= 0 && static_cast<std::size_t>(attribute) < known.size() &&
            known[static_cast<std::size_t>(attribute)] != unknown)
            return known[static_cast<std::size_t>(attribute)] != 0;
        if (!sparse.empty()) return selectedSparse(attribute);
        return ask(attribute);
    }

private:
    static constexpr char unknown = 2;
    bool ask(int attribute) const;
    bool selectedSparse(int attribute) const;
    Marker const& marker;
    bool complement;
    std::vector<char> known;                 // by attribute: 0, 1 or unknown
    std::vector<std::pair<int, bool>> sparse; // sorted by attribute, where the numbers are too far apart
};

#pragma once
// The eddy-current suppression layer of a solid coil at its in-terminal: the coil's cells that touch
// the terminal's faces with at least one vertex. An order-1 indicator (1 on the vertices of the
// terminal faces) finds them; paintVar writes 1 into a per-cell field on them.
#include "Core/Mesh/Marker.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include <memory>

class FeSpaceHOne;
class Mesh;
class MeshField;

class SkinLayerFunction {
public:
    /// The indicator of the faces the boundary marker selects on the mesh (which must outlive this).
    SkinLayerFunction(Marker const& terminal, Mesh const& mesh);
    ~SkinLayerFunction();
    SkinLayerFunction(SkinLayerFunction const&) = delete;
    SkinLayerFunction& operator=(SkinLayerFunction const&) = delete;

    /// Sets field[e] = 1 on every cell e of the volume marker that has a vertex on the terminal; other
    /// cells keep their values. A marker that is not a volume marker is refused before anything is
    /// written.
    void paintVar(MeshField& field, Marker const& cells) const;

    /// The indicator: 1 on the terminal's vertices, 0 elsewhere.
    GfVariable const& getIndicator() const { return *indicator; }

private:
    Mesh const* mesh;
    std::shared_ptr<FeSpaceHOne> space;
    std::unique_ptr<GfVariable> indicator;
};

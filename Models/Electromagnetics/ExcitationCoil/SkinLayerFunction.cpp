/*
 * Finds the cells of a volume marker that touch a terminal. The constructor projects 1 onto the
 * terminal's boundary faces in an order-1 space; paintVar then looks in each cell for a dof that
 * is exactly 1.
 */
#include "Models/Electromagnetics/ExcitationCoil/SkinLayerFunction.hpp"

#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIteratorCell.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/mesh/mesh.hpp"

#include <vector>

SkinLayerFunction::SkinLayerFunction(Marker const& terminal, Mesh const& mesh) : mesh(&mesh) {
    fem::Mesh* fmesh = mesh.getParMesh();
    space = std::make_shared<FeSpaceHOne>(fmesh, 1, fmesh->Dimension(), 1, 1, 0);
    indicator = std::make_unique<GfVariable>(*space);
    fem::ConstantCoefficient one(1.0);
    // Only boundary markers select faces; any other marker leaves the indicator at zero.
    if (terminal.getWhere() != Where::Boundary) return;
    fem::Array<int> attributes(terminal.getMarker());
    // Pads the copied marker with zeros up to the mesh's highest boundary attribute: {0, 1}
    // becomes {0, 1, 0, 0} when that is 4.
    attributes.SetSize(fmesh->bdr_attributes.Size() ? fmesh->bdr_attributes.Max() : 0, 0);
    indicator->getGridFunction().ProjectBdrCoefficient(one, attributes);
}

SkinLayerFunction::~SkinLayerFunction() {
    indicator.reset();
    space.reset();
}

void SkinLayerFunction::paintVar(MeshField& field, Marker const& cells) const {
    fem::Mesh const& fmesh = *mesh->getParMesh();
    fem::GridFunction const& values = indicator->getGridFunction();
    std::vector<int> painted;
    // The iteration refuses a marker that is not a volume marker before the field is touched.
    for (int element : MeshIteratorCell(fmesh, cells)) {
        fem::Array<int> dofs;
        space->GetElementVDofs(element, dofs);
        // A negative entry encodes a sign-flipped dof as -1 - d, so -4 stands for dof 3.
        for (int d : dofs)
            if (values(d >= 0 ? d : -1 - d) == 1.0) {
                painted.push_back(element);
                break;
            }
    }
    // Indexing by element number relies on the field holding one value per cell.
    for (int element : painted)
        (*field.gridFunction)(element) = 1.0;
}

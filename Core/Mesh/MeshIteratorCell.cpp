/*
 * Finds matching elements lazily by scanning forward: begin() scans from element 0, ++ from one
 * past the current element, and a scan that finds nothing stops at the element count, which is
 * also what end() holds.
 */
#include "Core/Mesh/MeshIteratorCell.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Fem/mesh/mesh.hpp"

MeshIteratorCell::MeshIteratorCell(const fem::Mesh& mesh, const Marker& marker) : mesh_(mesh), marker_(marker) {
    if (marker.getWhere() != Where::Volume)
        throw ApplicationException("MeshIteratorCell: Marker must be defined on volume elements.");
}

// Returns from itself when that element already matches, which is why ++ has to pass element_ + 1.
int MeshIteratorCell::next(int from) const {
    int e = from;
    while (e < mesh_.GetNE() && !marker_.contains(mesh_.GetAttribute(e)))
        ++e;
    return e;
}

MeshIteratorCell::iterator& MeshIteratorCell::iterator::operator++() {
    element_ = owner_->next(element_ + 1);
    return *this;
}

MeshIteratorCell::iterator MeshIteratorCell::begin() const {
    return iterator(this, next(0));
}

MeshIteratorCell::iterator MeshIteratorCell::end() const {
    return iterator(this, mesh_.GetNE());
}

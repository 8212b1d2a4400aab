/*
 * Builds mesh elements and edits their vertex numbers, which sit in a fixed array of eight inside
 * the element; the geometry's vertex count decides how many are read or written. An element is
 * made either by its own heap allocation or by placement into room that something else owns, as
 * the pool does. Both factories pick the subclass from the geometry code, so a new kind has to be
 * added to both switches.
 */
#include "Fem/mesh/element.hpp"

#include "Fem/general/error.hpp"

#include <new>
#include <utility>

namespace fem {

Element::Element(Geometry::Type g, int attr) : geom_(g), attribute_(attr) {
    // All eight slots are set, not just those the geometry uses, so a copied element carries no
    // uninitialised numbers.
    for (int& v : v_)
        v = -1;
}

Element::Element(Geometry::Type g, const int* v, int attr) : Element(g, attr) {
    if (v) SetVertices(v);
}

int Element::GetNFaces() const {
    // In a mesh of the element's own dimension its faces are its edges (2-D) or vertices (1-D).
    return Geometry::NumFaces[geom_];
}

void Element::GetVertices(Array<int>& v) const {
    const int n = GetNVertices();
    v.SetSize(n);
    for (int i = 0; i < n; ++i)
        v[i] = v_[i];
}

// Reads as many ints as the geometry has vertices without checking, so v must be non-null and hold
// that many.
void Element::SetVertices(const int* v) {
    const int n = GetNVertices();
    for (int i = 0; i < n; ++i)
        v_[i] = v[i];
}

void Element::SetVertices(const Array<int>& v) {
    FEM_VERIFY(v.Size() == GetNVertices(),
               "a " << Geometry::Name[geom_] << " has " << GetNVertices() << " vertices, got " << v.Size());
    SetVertices(v.GetData());
}

// The pairs swapped are disjoint, so a second call restores the order: a SQUARE 10, 11, 12, 13
// becomes 10, 13, 12, 11 and back.
void Element::FlipOrientation() {
    switch (geom_) {
    case Geometry::SEGMENT:
        std::swap(v_[0], v_[1]);
        break;
    case Geometry::TRIANGLE:
        std::swap(v_[1], v_[2]);
        break;
    case Geometry::SQUARE:
        std::swap(v_[1], v_[3]);
        break;
    case Geometry::TETRAHEDRON:
        std::swap(v_[2], v_[3]);
        break;
    // The same swap in both halves keeps each lower vertex paired with the one four places on.
    case Geometry::CUBE:
        std::swap(v_[1], v_[3]);
        std::swap(v_[5], v_[7]);
        break;
    case Geometry::PRISM:
        std::swap(v_[1], v_[2]);
        std::swap(v_[4], v_[5]);
        break;
    default:
        break;
    }
}

Segment::Segment(int a, int b, int attr) : Element(Geometry::SEGMENT, attr) {
    const int v[2] = {a, b};
    SetVertices(v);
}

Element* NewElement(Geometry::Type g, const int* v, int attr) {
    switch (g) {
    case Geometry::POINT:
        return new Point(v, attr);
    case Geometry::SEGMENT:
        return new Segment(v, attr);
    case Geometry::TRIANGLE:
        return new Triangle(v, attr);
    case Geometry::SQUARE:
        return new Quadrilateral(v, attr);
    case Geometry::TETRAHEDRON:
        return new Tetrahedron(v, attr);
    case Geometry::CUBE:
        return new Hexahedron(v, attr);
    case Geometry::PRISM:
        return new Wedge(v, attr);
    default:
        FEM_ABORT("elements of geometry " << static_cast<int>(g) << " are not supported");
    }
}

Element* NewElementAt(void* where, Geometry::Type g, const int* v, int attr) {
    // ElementPool steps through its storage by sizeof(Element), so a subclass with a field of its
    // own would overlap its neighbour.
    static_assert(sizeof(Point) == sizeof(Element) && sizeof(Segment) == sizeof(Element) &&
                      sizeof(Triangle) == sizeof(Element) && sizeof(Quadrilateral) == sizeof(Element) &&
                      sizeof(Tetrahedron) == sizeof(Element) && sizeof(Hexahedron) == sizeof(Element) &&
                      sizeof(Wedge) == sizeof(Element),
                  "every kind of element fits the room of an Element");
    switch (g) {
    case Geometry::POINT:
        return ::new (where) Point(v, attr);
    case Geometry::SEGMENT:
        return ::new (where) Segment(v, attr);
    case Geometry::TRIANGLE:
        return ::new (where) Triangle(v, attr);
    case Geometry::SQUARE:
        return ::new (where) Quadrilateral(v, attr);
    case Geometry::TETRAHEDRON:
        return ::new (where) Tetrahedron(v, attr);
    case Geometry::CUBE:
        return ::new (where) Hexahedron(v, attr);
    case Geometry::PRISM:
        return ::new (where) Wedge(v, attr);
    default:
        FEM_ABORT("elements of geometry " << static_cast<int>(g) << " are not supported");
    }
}

// k is not checked here; it must be below the size given to Reset.
Element* ElementPool::MakeOfKind(std::size_t k, Geometry::Type g, const int* v, int attr) {
    return NewElementAt(static_cast<void*>(data_ + k), g, v, attr);
}

} // namespace fem

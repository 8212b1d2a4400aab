// Mesh elements: a geometry, an attribute and the global numbers of its vertices in local order.
// One concrete storage serves every geometry (vertex numbers inline), so that meshes of a million
// elements cost one small allocation each; the named subclasses exist for construction and for
// callers that test the kind with dynamic_cast.
#pragma once

#include "Fem/fem/geom.hpp"
#include "Fem/general/array.hpp"

#include <cstddef>
#include <new>
#include <utility>

namespace fem {

class Element {
public:
    /// Element kinds use the geometry codes.
    enum Type { POINT, SEGMENT, TRIANGLE, QUADRILATERAL, TETRAHEDRON, HEXAHEDRON, WEDGE, PYRAMID };
    static constexpr int MaxVertices = 8;

    explicit Element(Geometry::Type g = Geometry::POINT, int attr = 1);
    Element(Geometry::Type g, const int* v, int attr);
    virtual ~Element() = default;

    Type GetType() const { return static_cast<Type>(geom_); }
    Geometry::Type GetGeometryType() const { return geom_; }
    int GetAttribute() const { return attribute_; }
    void SetAttribute(int attr) { attribute_ = attr; }

    int GetNVertices() const { return Geometry::NumVerts[geom_]; }
    int GetNEdges() const { return Geometry::NumEdges[geom_]; }
    /// Local vertex pair of edge ed.
    const int* GetEdgeVertices(int ed) const { return GeometryRefs::Edges(geom_) + 2 * ed; }
    int GetNFaces() const;

    void GetVertices(Array<int>& v) const;
    int* GetVertices() { return v_; }
    const int* GetVertices() const { return v_; }
    void SetVertices(const int* v);
    void SetVertices(const Array<int>& v);

    /// Swaps local vertices so that an inverted element turns positive (triangle 1↔2, quad 1↔3,
    /// tet 2↔3, prism 1↔2 and 4↔5, hex 1↔3 and 5↔7; a segment 0↔1).
    void FlipOrientation();

    virtual Element* Duplicate() const { return new Element(*this); }

private:
    Geometry::Type geom_;
    int attribute_;
    int v_[MaxVertices];
};

/// Storage for a known number of elements made in place, each once, in any order and on any thread
/// (the faces of a mesh, the elements of a sub-mesh): their addresses hold until the pool is reset or
/// cleared. The elements hold plain numbers, so the storage is released without running their destructors.
class ElementPool {
public:
    ElementPool() = default;
    ElementPool(const ElementPool&) = delete;
    ElementPool& operator=(const ElementPool&) = delete;
    ~ElementPool() { clear(); }

    /// Room for n elements, none made yet (what the pool held is gone).
    void Reset(std::size_t n) {
        clear();
        if (n > 0) data_ = static_cast<Element*>(::operator new(n * sizeof(Element)));
        size_ = n;
    }
    /// Makes element k (k < the size given to Reset).
    Element* Make(std::size_t k, Geometry::Type g, const int* v, int attr) {
        return ::new (static_cast<void*>(data_ + k)) Element(g, v, attr);
    }
    /// Makes element k as NewElement makes it (the class of its kind), in place.
    Element* MakeOfKind(std::size_t k, Geometry::Type g, const int* v, int attr);
    /// Whether the element lives in this pool (and so must not be deleted on its own).
    bool Holds(const Element* e) const { return e >= data_ && e < data_ + size_; }
    Element* Data() const { return data_; }
    void clear() {
        ::operator delete(data_);
        data_ = nullptr;
        size_ = 0;
    }
    void swap(ElementPool& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
    }

private:
    Element* data_ = nullptr;
    std::size_t size_ = 0;
};

/// Converts an element kind to its geometry and back.
inline Geometry::Type ElementTypeToGeometry(int type) {
    return static_cast<Geometry::Type>(type);
}

class Point : public Element {
public:
    explicit Point(const int* v = nullptr, int attr = 1) : Element(Geometry::POINT, v, attr) {}
    Element* Duplicate() const override { return new Point(*this); }
};

class Segment : public Element {
public:
    Segment() : Element(Geometry::SEGMENT) {}
    Segment(const int* v, int attr = 1) : Element(Geometry::SEGMENT, v, attr) {}
    Segment(int a, int b, int attr = 1);
    Element* Duplicate() const override { return new Segment(*this); }
};

class Triangle : public Element {
public:
    Triangle() : Element(Geometry::TRIANGLE) {}
    Triangle(const int* v, int attr = 1) : Element(Geometry::TRIANGLE, v, attr) {}
    Element* Duplicate() const override { return new Triangle(*this); }
};

class Quadrilateral : public Element {
public:
    Quadrilateral() : Element(Geometry::SQUARE) {}
    Quadrilateral(const int* v, int attr = 1) : Element(Geometry::SQUARE, v, attr) {}
    Element* Duplicate() const override { return new Quadrilateral(*this); }
};

class Tetrahedron : public Element {
public:
    Tetrahedron() : Element(Geometry::TETRAHEDRON) {}
    Tetrahedron(const int* v, int attr = 1) : Element(Geometry::TETRAHEDRON, v, attr) {}
    Element* Duplicate() const override { return new Tetrahedron(*this); }
};

class Hexahedron : public Element {
public:
    Hexahedron() : Element(Geometry::CUBE) {}
    Hexahedron(const int* v, int attr = 1) : Element(Geometry::CUBE, v, attr) {}
    Element* Duplicate() const override { return new Hexahedron(*this); }
};

class Wedge : public Element {
public:
    Wedge() : Element(Geometry::PRISM) {}
    Wedge(const int* v, int attr = 1) : Element(Geometry::PRISM, v, attr) {}
    Element* Duplicate() const override { return new Wedge(*this); }
};

/// A new element of geometry g (the matching subclass) with vertices v, or vertices -1 when v is null.
Element* NewElement(Geometry::Type g, const int* v = nullptr, int attr = 1);
/// The same element made in place at `where` (room for one Element: every kind has its size), as
/// ElementPool::MakeOfKind does.
Element* NewElementAt(void* where, Geometry::Type g, const int* v, int attr);

} // namespace fem

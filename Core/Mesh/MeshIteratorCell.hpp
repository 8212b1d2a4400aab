#pragma once
// Visits, in ascending order, the elements of a mesh whose attribute a volume marker contains.
#include <iterator>

namespace fem {
class Mesh;
}
class Marker;

class MeshIteratorCell {
public:
    /// Both are kept by reference; the marker must be a volume marker.
    MeshIteratorCell(const fem::Mesh& mesh, const Marker& marker);

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = int;
        using difference_type = int;
        using pointer = const int*;
        using reference = int;

        iterator(const MeshIteratorCell* owner, int element) : owner_(owner), element_(element) {}
        int operator*() const { return element_; }
        iterator& operator++();
        bool operator==(const iterator& other) const { return element_ == other.element_; }

    private:
        const MeshIteratorCell* owner_;
        int element_;
    };

    iterator begin() const;
    iterator end() const;

private:
    int next(int from) const;

    const fem::Mesh& mesh_;
    const Marker& marker_;
};

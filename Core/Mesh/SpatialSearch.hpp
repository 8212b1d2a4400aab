#pragma once
// A static bounding-volume hierarchy over axis-aligned boxes (sort-tile-recursive bulk loading, leaves
// of 16 items, fan-out 16) and one safe bounding box per mesh element, also for curved elements.
#include <array>
#include <span>
#include <vector>

namespace fem {
class Mesh;
}

namespace ostrel::SpatialSearch {

struct Box {
    std::array<double, 3> min{0.0, 0.0, 0.0};
    std::array<double, 3> max{0.0, 0.0, 0.0};
};

class BoxTree {
public:
    struct Node {
        Box box;
        int first = 0;
        int count = 0;
    };

    BoxTree() = default;
    explicit BoxTree(std::span<const Box> boxes);
    BoxTree(BoxTree&&) noexcept = default;
    BoxTree& operator=(BoxTree&& other) noexcept;

    /// Clears `out`, then appends every item whose box contains the point (faces included).
    void query(const std::array<double, 3>& point, std::vector<int>& out) const;

    std::vector<Box> boxes;
    std::vector<int> order;
    std::vector<std::vector<Node>> levels;
};

/// One box per element, enlarged by `margin` on every side. Curved elements are bounded by the control
/// points of their Bernstein form; coordinates beyond the space dimension are 0.
std::vector<Box> elementBoxes(const fem::Mesh& mesh, double margin);

} // namespace ostrel::SpatialSearch

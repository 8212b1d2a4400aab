/*
 * Finds which axis-aligned boxes contain a point, and computes such boxes for the elements of a
 * mesh, curved ones included. The tree is built once, bottom up: items are sorted so that
 * neighbours in space become neighbours in the list, runs of them become leaves, and the same
 * grouping repeats until one root remains. A query descends from the root and skips subtrees whose
 * box misses the point. Element boxes are meant to enclose the whole element, so for curved
 * elements they come from control points where possible instead of the nodes.
 */
#include "Core/Mesh/SpatialSearch.hpp"

#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <tuple>

namespace ostrel::SpatialSearch {

namespace {

// Largest number of children of a node, for leaves and inner levels alike.
constexpr int capacity = 16;

double centre(const Box& b, int axis) {
    return 0.5 * (b.min[axis] + b.max[axis]);
}

// Sorts by centre along one axis, cuts the run into slabs and repeats inside each slab on the next
// axis. With 1000 boxes, P = 63 nodes are needed, S = 4 slabs of L = 16 nodes, so a slab has 256
// boxes and the last one 232. On the next axis 256 boxes split into slabs of 64. Centres must not
// be NaN, or the sort has no valid order.
void sortTileRecursive(const std::vector<Box>& boxes, std::vector<int>::iterator begin,
                       std::vector<int>::iterator end, int axis) {
    std::sort(begin, end, [&](int a, int b) { return centre(boxes[a], axis) < centre(boxes[b], axis); });
    const long n = end - begin;
    if (n <= capacity || axis == 2) return;
    const long P = (n + capacity - 1) / capacity;
    // Subtracting 1e-12 keeps a root that rounding puts just above an integer from being raised to
    // the next one.
    const long S = static_cast<long>(std::ceil(std::pow(static_cast<double>(P), 1.0 / (3 - axis)) - 1e-12));
    const long L = (P + S - 1) / S;
    // A multiple of the capacity, so the later cuts into runs of 16 never straddle two slabs.
    const long slab = capacity * L;
    for (long start = 0; start < n; start += slab)
        sortTileRecursive(boxes, begin + start, begin + std::min(n, start + slab), axis + 1);
}

Box unite(const Box& a, const Box& b) {
    Box r;
    for (int c = 0; c < 3; ++c) {
        r.min[c] = std::min(a.min[c], b.min[c]);
        r.max[c] = std::max(a.max[c], b.max[c]);
    }
    return r;
}

// The box is closed: a point on a face shared by two boxes is inside both.
bool inside(const Box& b, const std::array<double, 3>& p) {
    for (int c = 0; c < 3; ++c)
        if (p[c] < b.min[c] || b.max[c] < p[c]) return false;
    return true;
}

} // namespace

// Copies the boxes, so the span need not outlive the call. Leaves address ranges of order, and
// higher nodes address ranges of the level below. For 1000 boxes the levels hold 63, 4 and 1
// nodes; empty input leaves no levels.
BoxTree::BoxTree(std::span<const Box> input) : boxes(input.begin(), input.end()) {
    const int n = static_cast<int>(boxes.size());
    if (n == 0) return;
    order.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        order[i] = i;
    sortTileRecursive(boxes, order.begin(), order.end(), 0);
    std::vector<Node> leaves;
    for (int start = 0; start < n; start += capacity) {
        Node node;
        node.first = start;
        node.count = std::min(capacity, n - start);
        node.box = boxes[order[start]];
        for (int k = 1; k < node.count; ++k)
            node.box = unite(node.box, boxes[order[start + k]]);
        leaves.push_back(node);
    }
    levels.push_back(std::move(leaves));
    while (levels.back().size() > 1) {
        std::vector<Node>& top = levels.back();
        const int m = static_cast<int>(top.size());
        std::vector<Box> top_boxes(static_cast<size_t>(m));
        std::vector<int> idx(static_cast<size_t>(m));
        for (int i = 0; i < m; ++i) {
            top_boxes[i] = top[i].box;
            idx[i] = i;
        }
        // The nodes of this level may still be moved, because no parent refers to their positions
        // yet. Each takes its own child range along, so the links downwards stay valid.
        sortTileRecursive(top_boxes, idx.begin(), idx.end(), 0);
        std::vector<Node> rearranged(static_cast<size_t>(m));
        for (int i = 0; i < m; ++i)
            rearranged[i] = top[idx[i]];
        top = std::move(rearranged);
        std::vector<Node> parents;
        for (int start = 0; start < m; start += capacity) {
            Node node;
            node.first = start;
            node.count = std::min(capacity, m - start);
            node.box = top[start].box;
            for (int k = 1; k < node.count; ++k)
                node.box = unite(node.box, top[start + k].box);
            parents.push_back(node);
        }
        // This may reallocate levels and invalidate top, so top must not be used after it. The
        // loop ends because two or more nodes yield fewer parents than nodes.
        levels.push_back(std::move(parents));
    }
}

// Moved-from vectors have an unspecified content, so the source is cleared explicitly; a query on
// it then finds nothing.
BoxTree& BoxTree::operator=(BoxTree&& other) noexcept {
    boxes = std::move(other.boxes);
    order = std::move(other.order);
    levels = std::move(other.levels);
    other.boxes.clear();
    other.order.clear();
    other.levels.clear();
    return *this;
}

// Replaces the content of out with the input indices of the boxes containing the point, in
// traversal order, not sorted. An index appears at most once, since an item belongs to one leaf.
void BoxTree::query(const std::array<double, 3>& point, std::vector<int>& out) const {
    out.clear();
    if (boxes.empty()) return;
    std::vector<std::pair<int, int>> stack;
    stack.emplace_back(static_cast<int>(levels.size()) - 1, 0);
    while (!stack.empty()) {
        const auto [level, index] = stack.back();
        stack.pop_back();
        const Node& node = levels[level][index];
        if (!inside(node.box, point)) continue;
        if (level > 0) {
            for (int k = 0; k < node.count; ++k)
                stack.emplace_back(level - 1, node.first + k);
        } else {
            for (int k = 0; k < node.count; ++k) {
                const int item = order[node.first + k];
                // The leaf's box is the union of its items, so a point inside it may still miss an
                // individual box.
                if (inside(boxes[item], point)) out.push_back(item);
            }
        }
    }
}

namespace {

struct BernsteinMap {
    bool valid = false;
    fem::DenseMatrix inverse;
};

// Builds the matrix that turns nodal values into Bernstein control values. Row i of B holds the
// Bernstein functions at node i, so nodal = B · control. For a quadratic segment the midpoint row
// is 1/4, 1/2, 1/4, so nodal values 0, 1, 0 give the middle control value 2. An unusable element
// returns a map with valid false.
BernsteinMap buildBernsteinMap(const fem::FiniteElement& nodal, int dim) {
    BernsteinMap map;
    const fem::H1_FECollection positive(std::max(nodal.GetOrder(), 1), dim, fem::BasisType::Positive);
    const fem::FiniteElement* fe = positive.FiniteElementForGeometry(nodal.GetGeomType());
    if (!fe || fe->GetDof() != nodal.GetDof()) return map;
    const int n = nodal.GetDof();
    fem::DenseMatrix B(n, n);
    fem::Vector shape(n);
    const fem::IntegrationRule& nodes = nodal.GetNodes();
    for (int i = 0; i < n; ++i) {
        fe->CalcShape(nodes.IntPoint(i), shape);
        double sum = 0.0;
        for (int j = 0; j < n; ++j) {
            // Non-negative functions with sum 1 make a curved element a weighted mean of its
            // control points, which is why their box encloses it. Both properties are checked at
            // the nodes.
            if (shape(j) < -1e-10) return map;
            sum += shape(j);
            B(i, j) = shape(j);
        }
        if (std::abs(sum - 1.0) > 1e-10) return map;
    }
    B.Invert();
    map.inverse = B;
    map.valid = true;
    return map;
}

} // namespace

std::vector<Box> elementBoxes(const fem::Mesh& mesh, double margin) {
    const int ne = mesh.GetNE();
    const int d = mesh.SpaceDimension();
    std::vector<Box> result(static_cast<size_t>(ne));
    const fem::GridFunction* nodes = mesh.GetNodes();
    // Elements of equal geometry, order and dof count share one inverse; failed attempts are
    // stored too, so they are not repeated.
    std::map<std::tuple<int, int, int>, BernsteinMap> cache;
    fem::Array<int> v, vdofs;
    fem::Vector values;
    for (int e = 0; e < ne; ++e) {
        Box box;
        auto fromPoints = [&](const fem::DenseMatrix& pts) { // rows: points, columns: coordinates
            for (int c = 0; c < d; ++c) {
                box.min[c] = 1e300;
                box.max[c] = -1e300;
                for (int i = 0; i < pts.Height(); ++i) {
                    box.min[c] = std::min(box.min[c], pts(i, c));
                    box.max[c] = std::max(box.max[c], pts(i, c));
                }
            }
        };
        if (!nodes) {
            mesh.GetElementVertices(e, v);
            fem::DenseMatrix pts(v.Size(), d);
            for (int i = 0; i < v.Size(); ++i)
                for (int c = 0; c < d; ++c)
                    pts(i, c) = mesh.GetVertex(v[i])[c];
            fromPoints(pts);
        } else {
            const fem::FiniteElementSpace* space = nodes->FESpace();
            const fem::FiniteElement* fe = space->GetFE(e);
            space->GetElementVDofs(e, vdofs);
            nodes->GetSubVector(vdofs, values);
            const int nd = fe->GetDof();
            fem::DenseMatrix pts(nd, d);
            // Node coordinates arrive component by component: with nd = 10, y of node 3 is entry
            // 13.
            for (int c = 0; c < d; ++c)
                for (int i = 0; i < nd; ++i)
                    pts(i, c) = values(c * nd + i);
            const bool h1 = dynamic_cast<const fem::H1_FECollection*>(space->FEColl()) != nullptr;
            const bool positive = dynamic_cast<const fem::PositiveFiniteElement*>(fe) != nullptr;
            bool done = false;
            // Positive elements store control points already, and the nodes of first-order H1
            // elements are the vertices, so in both cases the points themselves bound the element.
            if (positive || (h1 && fe->GetOrder() < 2)) {
                fromPoints(pts);
                done = true;
            } else if (dynamic_cast<const fem::NodalFiniteElement*>(fe)) {
                const auto key = std::make_tuple(static_cast<int>(fe->GetGeomType()), fe->GetOrder(), nd);
                auto it = cache.find(key);
                if (it == cache.end()) it = cache.emplace(key, buildBernsteinMap(*fe, fe->GetDim())).first;
                if (it->second.valid) {
                    fem::DenseMatrix control(nd, d);
                    fem::Mult(it->second.inverse, pts, control);
                    fromPoints(control);
                    done = true;
                }
            }
            // Without control points the nodes are no strict bound, so their box grows on each
            // side by a tenth of its longest edge: extents 2, 1 and 0 grow by 0.2 per side, which
            // also gives a flat box some thickness.
            if (!done) {
                fromPoints(pts);
                double extent = 0.0;
                for (int c = 0; c < 3; ++c)
                    extent = std::max(extent, box.max[c] - box.min[c]);
                for (int c = 0; c < 3; ++c) {
                    box.min[c] -= 0.1 * extent;
                    box.max[c] += 0.1 * extent;
                }
            }
        }
        // The margin is an absolute length added on both sides of the three axes.
        for (int c = 0; c < 3; ++c) {
            box.min[c] -= margin;
            box.max[c] += margin;
        }
        result[e] = box;
    }
    return result;
}

} // namespace ostrel::SpatialSearch

// KDTree: nearest-point and radius queries over a fixed set of points in ndim dimensions
// (Euclidean distance). Add points, call Sort() once, then query.
#pragma once

#include "Fem/general/error.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace fem {

template <class Tindex, class Tfloat, std::size_t ndim>
class KDTree {
public:
    struct PointND {
        std::array<Tfloat, ndim> xx{};
    };
    struct NodeND {
        PointND pt;
        Tindex ind = 0;
    };

    KDTree() = default;

    /// Adds a point with coordinates xx[0 .. ndim-1] and the given id. Queries need Sort() afterwards.
    void AddPoint(const Tfloat* xx, Tindex ii) {
        NodeND n;
        std::copy(xx, xx + ndim, n.pt.xx.begin());
        n.ind = ii;
        data_.push_back(n);
        sorted_ = false;
    }
    void AddPoint(const PointND& pt, Tindex ii) { AddPoint(pt.xx.data(), ii); }
    void Clear() {
        data_.clear();
        sorted_ = false;
    }
    std::size_t size() const { return data_.size(); }

    /// Builds the tree (the points are reordered; ids are kept).
    void Sort() {
        Build(0, data_.size(), 0);
        sorted_ = true;
    }

    /// The id of the nearest point; among points at the same distance, the smallest id.
    Tindex FindClosestPoint(const Tfloat* xx) const {
        Tindex id;
        Tfloat dist;
        FindClosestPoint(xx, id, dist);
        return id;
    }
    void FindClosestPoint(const Tfloat* xx, Tindex& id, Tfloat& dist) const {
        VerifyReady();
        FEM_VERIFY(!data_.empty(), "KDTree::FindClosestPoint: the tree holds no points");
        Best best{std::numeric_limits<Tfloat>::infinity(), data_[0].ind, false};
        Nearest(xx, 0, data_.size(), 0, best);
        id = best.id;
        dist = std::sqrt(best.d2);
    }
    Tindex FindClosestPoint(const PointND& pt) const { return FindClosestPoint(pt.xx.data()); }

    /// The ids of all points within distance r of xx (inclusive), ascending.
    void FindNeighborPoints(const Tfloat* xx, Tfloat r, std::vector<Tindex>& res) const {
        VerifyReady();
        res.clear();
        Within(xx, r * r, 0, data_.size(), 0, res);
        std::sort(res.begin(), res.end());
    }
    void FindNeighborPoints(const PointND& pt, Tfloat r, std::vector<Tindex>& res) const {
        FindNeighborPoints(pt.xx.data(), r, res);
    }

private:
    struct Best {
        Tfloat d2;
        Tindex id;
        bool found;
    };

    void VerifyReady() const {
        FEM_VERIFY(sorted_, "KDTree: call Sort() after adding points and before queries");
    }

    static Tfloat Dist2(const Tfloat* a, const std::array<Tfloat, ndim>& b) {
        Tfloat s = 0;
        for (std::size_t d = 0; d < ndim; d++)
            s += (a[d] - b[d]) * (a[d] - b[d]);
        return s;
    }

    // The median of [beg, end) along axis `level % ndim` sits at the middle; halves recurse.
    void Build(std::size_t beg, std::size_t end, std::size_t level) {
        if (end - beg <= 1) return;
        const std::size_t axis = level % ndim;
        const std::size_t mid = beg + (end - beg) / 2;
        std::nth_element(data_.begin() + beg, data_.begin() + mid, data_.begin() + end,
                         [axis](const NodeND& a, const NodeND& b) { return a.pt.xx[axis] < b.pt.xx[axis]; });
        Build(beg, mid, level + 1);
        Build(mid + 1, end, level + 1);
    }

    void Nearest(const Tfloat* xx, std::size_t beg, std::size_t end, std::size_t level, Best& best) const {
        if (beg >= end) return;
        const std::size_t axis = level % ndim;
        const std::size_t mid = beg + (end - beg) / 2;
        const NodeND& node = data_[mid];
        const Tfloat d2 = Dist2(xx, node.pt.xx);
        if (!best.found || d2 < best.d2 || (d2 == best.d2 && node.ind < best.id)) best = {d2, node.ind, true};
        const Tfloat delta = xx[axis] - node.pt.xx[axis];
        const bool left_first = delta < 0;
        if (left_first)
            Nearest(xx, beg, mid, level + 1, best);
        else
            Nearest(xx, mid + 1, end, level + 1, best);
        // The other side can still hold a point at the same distance (ties go to the smaller id).
        if (delta * delta <= best.d2) {
            if (left_first)
                Nearest(xx, mid + 1, end, level + 1, best);
            else
                Nearest(xx, beg, mid, level + 1, best);
        }
    }

    void Within(const Tfloat* xx, Tfloat r2, std::size_t beg, std::size_t end, std::size_t level,
                std::vector<Tindex>& res) const {
        if (beg >= end) return;
        const std::size_t axis = level % ndim;
        const std::size_t mid = beg + (end - beg) / 2;
        const NodeND& node = data_[mid];
        if (Dist2(xx, node.pt.xx) <= r2) res.push_back(node.ind);
        const Tfloat delta = xx[axis] - node.pt.xx[axis];
        if (delta <= 0 || delta * delta <= r2) Within(xx, r2, beg, mid, level + 1, res);
        if (delta >= 0 || delta * delta <= r2) Within(xx, r2, mid + 1, end, level + 1, res);
    }

    std::vector<NodeND> data_;
    bool sorted_ = false;
};

template <class Tindex>
using KDTree3D = KDTree<Tindex, double, 3>;
template <class Tindex>
using KDTree2D = KDTree<Tindex, double, 2>;
template <class Tindex>
using KDTree1D = KDTree<Tindex, double, 1>;

} // namespace fem

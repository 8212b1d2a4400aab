/*
 * Compares nearest-point and radius queries of a k-d tree with a linear scan over the same 400
 * points. Points go in with their ids, Sort is called once, and queries follow, since a query
 * before Sort throws.
 */
#include "Fem/general/kdtree.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace fem;

TEST(KDTree, ClosestAndNeighborsAgreeWithBruteForce) {
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::array<double, 3>> pts(400);
    KDTree3D<int> tree;
    for (int i = 0; i < 400; i++) {
        for (double& c : pts[i])
            c = std::round(u(gen) * 20) / 20; // a lattice, so ties occur
        tree.AddPoint(pts[i].data(), 1000 + i);
    }
    EXPECT_THROW(tree.FindClosestPoint(pts[0].data()), ErrorException); // not sorted yet
    tree.Sort();
    for (int q = 0; q < 200; q++) {
        const double x[3] = {u(gen), u(gen), u(gen)};
        double best = 1e300;
        int best_id = -1;
        std::vector<int> near;
        for (int i = 0; i < 400; i++) {
            double d2 = 0;
            for (int c = 0; c < 3; c++)
                d2 += (x[c] - pts[i][c]) * (x[c] - pts[i][c]);
            // The strict comparison keeps the first of equally near points, hence the smallest id,
            // which is also the tie rule expected of the tree.
            if (d2 < best) best = d2, best_id = 1000 + i;
            // Points exactly on the radius count as neighbors.
            if (d2 <= 0.15 * 0.15) near.push_back(1000 + i);
        }
        int id;
        double dist;
        tree.FindClosestPoint(x, id, dist);
        EXPECT_EQ(id, best_id);
        EXPECT_NEAR(dist, std::sqrt(best), 1e-15);
        std::vector<int> found;
        tree.FindNeighborPoints(x, 0.15, found);
        // near was filled in ascending id order, so this checks the order of the result too.
        EXPECT_EQ(found, near);
    }
    // Duplicated points: the smallest id wins.
    KDTree2D<int> dup;
    const double p[2] = {0.5, 0.5};
    // The smallest id is neither first nor last, so insertion order cannot give the right answer
    // by chance.
    for (int id : {7, 3, 9})
        dup.AddPoint(p, id);
    dup.Sort();
    EXPECT_EQ(dup.FindClosestPoint(p), 3);
}

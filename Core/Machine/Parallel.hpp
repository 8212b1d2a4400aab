#pragma once
// Parallel: the framework's collective operations over processes (sums, extrema, gathers, the
// main process). Callers are written for many processes; this build runs as one, so every
// reduction is the identity. RankIndex agrees on the process that owns an entity found by a
// local search: the one with the smallest valid local index.
#include <climits>
#include <type_traits>
#include <complex>
#include <unordered_map>
#include <utility>
#include <vector>

class Parallel {
public:
    /// Reduction of pairs with the signature of a message-passing user operation.
    using PairReduction = void (*)(void* in, void* inout, int* count, void* datatype);

    static bool isMain() { return GetRank() == 0; }
    static int GetNumProcesses() { return 1; }
    static int GetRank() { return 0; }
    static void Barrier() {}

    static void GlobalMin(double& /*value*/) {}
    static void GlobalMax(double& /*value*/) {}
    static void GlobalMax(int& /*value*/) {}
    static void MinInPlace(std::vector<int>& /*values*/) {}

    static double GetSum(double value) { return value; }
    static int GetSum(int value) { return value; }

    template <class T>
    requires(std::is_same_v<T, double> || std::is_same_v<T, int>) static void Sum(T& /*value*/,
                                                                                  bool /*flag*/ = false) {}

    static void AllReduce(std::unordered_map<int, double>& /*sums*/) {}
    static void AllReduce(double* /*values*/, int /*count*/) {}
    static void AllReduce(int* /*values*/, int /*count*/) {}
    static void AllReduce(std::complex<double>* /*values*/, int /*count*/) {}
    static void AllReduceMin(double* /*values*/, int /*count*/) {}
    static void AllReduceMax(double* /*values*/, int /*count*/) {}
    static void AllGather(std::vector<double>& /*values*/) {}
    /// One process holds the only pair, so the reduction is never called.
    static void AllReduce(std::pair<int, int>& /*pair*/, PairReduction /*reduction*/) {}

    static int GetRankOfMax(double /*value*/) { return 0; }
    static int GetRankOfMin(double /*value*/) { return 0; }
};

/// Reduces (rank, index) pairs so that the smallest valid index wins; ties keep the pair held.
void find_rank_min_index(void* in, void* inout, int* count, void* datatype);

class RankIndex {
public:
    explicit RankIndex(int index);

    /// A RankIndex built and reduced in one step.
    static RankIndex New(int index);
    /// No index (-1), not reduced.
    static RankIndex Empty();

    void setIndex(int index);
    void reduce();

    int getIndex() const;
    bool isValid() const;
    bool isOwner() const;
    bool hasOwner() const;

private:
    void requireReduced() const;

    int rank_;
    int owner_ = INT_MAX;
    int index_;
    bool isOwner_ = false;
    bool reduced_ = false;
};

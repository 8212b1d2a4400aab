/*
 * Settles which rank owns an index. reduce() passes a (rank, index) pair through
 * Parallel::AllReduce with find_rank_min_index and stores the pair that comes back, from which the
 * queries answer. setIndex() discards an earlier result, so reduce() has to run again before the
 * next query, which otherwise throws.
 */
#include "Core/Machine/Parallel.hpp"

#include <stdexcept>

void find_rank_min_index(void* in, void* inout, int* /*count*/, void* /*datatype*/) {
    const auto& input = *static_cast<const std::pair<int, int>*>(in);
    auto& held = *static_cast<std::pair<int, int>*>(inout);
    const bool inputValid = input.second != -1;
    const bool heldValid = held.second != -1;
    // With (0, 7) held, an input of (2, 4) replaces it, while (1, -1) leaves it alone, since -1
    // marks no index.
    if (inputValid && heldValid) {
        if (input.second < held.second) held = input;
    } else if (inputValid) {
        held = input;
    }
}

RankIndex::RankIndex(int index) : rank_(Parallel::GetRank()), index_(index) {}

RankIndex RankIndex::New(int index) {
    RankIndex result(index);
    result.reduce();
    return result;
}

RankIndex RankIndex::Empty() {
    return RankIndex(-1);
}

void RankIndex::setIndex(int index) {
    index_ = index;
    owner_ = INT_MAX;
    isOwner_ = false;
    reduced_ = false;
}

void RankIndex::reduce() {
    // The rank goes first and the index second, the order in which find_rank_min_index reads them.
    std::pair<int, int> pair{rank_, index_};
    Parallel::AllReduce(pair, &find_rank_min_index);
    owner_ = pair.first;
    index_ = pair.second;
    isOwner_ = owner_ == rank_;
    reduced_ = true;
}

void RankIndex::requireReduced() const {
    if (!reduced_) throw std::runtime_error("RankIndex::getIndex() called before reduction!");
}

int RankIndex::getIndex() const {
    requireReduced();
    if (!isOwner_)
        throw std::runtime_error("RankIndex::getIndex() called on a RankIndex not owned by this rank!");
    if (index_ == -1)
        throw std::runtime_error("RankIndex::getIndex() called on a RankIndex with invalid index!");
    return index_;
}

bool RankIndex::isValid() const {
    requireReduced();
    return index_ != -1;
}

bool RankIndex::isOwner() const {
    requireReduced();
    return isOwner_;
}

bool RankIndex::hasOwner() const {
    requireReduced();
    return owner_ != INT_MAX;
}

#pragma once
// The block system of the time-domain Maxwell operator: a vector field named by its three component
// blocks, the block weak-form manager the operator fills, and the two ways forms enter it: one form in
// one cell (addForm) and the six cells of a curl (addCurl).
#include "Numerics/Solvers/BlockWeakFormManagerBase.hpp"

#include <array>
#include <memory>
#include <utility>

using BlockWeakFormManager = WeakFormManager_detail::BlockWeakFormManagerBase<NumberType::Real>;

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

/// The x, y and z component blocks of one vector field.
struct FieldBlock {
    int x = 0, y = 1, z = 2;
    int operator[](int k) const { return k == 0 ? x : (k == 1 ? y : z); }
};

inline constexpr FieldBlock electricBlocks{0, 1, 2};
inline constexpr FieldBlock magneticBlocks{3, 4, 5};

/// Makes the form from the marker and the arguments and adds it to cell (row, col) with the scale.
template <class Form, class... Args>
void addForm(BlockWeakFormManager& manager, int row, int col, double scale, Marker const& marker,
             Args&&... args) {
    manager.addBilinearForm(row, col, scale, marker,
                            std::make_shared<Form>(marker, std::forward<Args>(args)...));
}

/// For each cyclic (a, b, c): cell (rows[a], cols[b]) with +s and make(c), cell (rows[a], cols[c]) with
/// −s and make(b); make(k) returns the form's arguments for component k as a tuple.
template <class Form, class Make>
void addCurl(BlockWeakFormManager& manager, FieldBlock rows, FieldBlock cols, double s, Marker const& marker,
             Make&& make) {
    static constexpr std::array<std::array<int, 3>, 3> triples{{{0, 1, 2}, {1, 2, 0}, {2, 0, 1}}};
    for (auto const& [a, b, c] : triples) {
        std::apply([&](auto&&... args) { addForm<Form>(manager, rows[a], cols[b], +s, marker, args...); },
                   make(c));
        std::apply([&](auto&&... args) { addForm<Form>(manager, rows[a], cols[c], -s, marker, args...); },
                   make(b));
    }
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell

#pragma once
// One value per direction of the grid spanned by a list of polar angles (rows) and a list of azimuthal
// angles (columns), both in radians: the far electric field (ComplexFixedVector) or a scalar pattern
// (double). Cell (p, a) is value number p·A + a of the underlying Table2D.
#include "Base/Types/ComplexFixedVector.hpp"
#include "Base/Types/Table.hpp"
#include "Core/Machine/Parallel.hpp"

#include <complex>
#include <cstddef>

#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel::Electromagnetics::Common {

template <class T>
class AngularGrid {
public:
    /// Default cells (zero vectors, 0.0).
    AngularGrid(std::vector<double> polar, std::vector<double> azimuthal)
        : table(std::move(polar), std::move(azimuthal)) {}

    std::vector<double> const& getX() const { return table.getX(); }
    std::vector<double> const& getY() const { return table.getY(); }
    std::vector<T> const& getValues() const { return table.getValues(); }
    /// Unchecked: the caller keeps p below the polar count and a below the azimuthal count.
    T const& operator()(unsigned long p, unsigned long a) const { return table(p, a); }
    T& operator()(unsigned long p, unsigned long a) { return table(p, a); }

    /// Replaces every cell by its sum over all processes (collective: every process calls it for the
    /// same grids in the same order).
    void collect() requires std::is_same_v<T, ComplexFixedVector> {
        std::size_t const nx = getX().size(), ny = getY().size();
        std::vector<std::complex<double>> flat;
        flat.reserve(3 * nx * ny);
        for (auto const& v : getValues())
            for (int m = 0; m < 3; ++m)
                flat.push_back(v[m]);
        Parallel::AllReduce(flat.data(), static_cast<int>(flat.size()));
        std::size_t next = 0;
        for (std::size_t p = 0; p < nx; ++p)
            for (std::size_t a = 0; a < ny; ++a)
                for (int m = 0; m < 3; ++m)
                    table(p, a)[m] = flat[next++];
    }

private:
    Table2D<T> table;
};

/// A grid over copies of the two lists whose cell (p, a) is f(grid(p, a)).
template <class T, class F>
auto map(AngularGrid<T> const& grid, F&& f) -> AngularGrid<std::invoke_result_t<F&, T const&>> {
    AngularGrid<std::invoke_result_t<F&, T const&>> result(grid.getX(), grid.getY());
    std::size_t const nx = grid.getX().size(), ny = grid.getY().size();
    for (std::size_t p = 0; p < nx; ++p)
        for (std::size_t a = 0; a < ny; ++a)
            result(p, a) = f(grid(p, a));
    return result;
}

/// √(|E_x|² + |E_y|² + |E_z|²) of a complex vector (+∞ when a part is infinite).
double vector_norm(ComplexFixedVector const& v);

/// The Euclidean norm of the far-field vector in every direction.
AngularGrid<double> radiation_pattern(AngularGrid<ComplexFixedVector> const& grid);

} // namespace ostrel::Electromagnetics::Common

/*
 * Builds, reads and writes a pair of equally long lists, and refuses unequal lengths both on
 * construction and on reading.
 */
#include "Base/Types/Table.hpp"

namespace {
void requireSameLength(std::vector<double> const& x, std::vector<double> const& y) {
    if (x.size() != y.size()) throw std::runtime_error("Table::Table: x and y must have the same size");
}
} // namespace

Table::Table(std::vector<double> x, std::vector<double> y) : x(std::move(x)), y(std::move(y)) {
    // The parameters hide the members of the same name and have been moved from, so the lengths
    // are read through this.
    requireSameLength(this->x, this->y);
}

void Table::load(Properties const& properties) {
    std::vector<double> newX, newY;
    properties.load(newX, "X");
    properties.load(newY, "Y");
    if (newX.size() != newY.size())
        throw std::runtime_error(fmt::format("Table::load: x and y must have the same size (got {} and {})",
                                             newX.size(), newY.size()));
    x = std::move(newX);
    y = std::move(newY);
}

void Table::save(Properties& properties) const {
    properties.save("X", x);
    properties.save("Y", y);
}

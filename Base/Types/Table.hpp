#pragma once
// Tables of samples kept as settings or results. Table: abscissae and values of equal length (a B-H
// curve, a property over temperature, a time series). Table2D: values over the grid of two axes, row-major
// (the ny values of one x entry are contiguous). Saved as nested objects of their owner, no "ClassName".
#include "Base/Types/ComplexFixedVector.hpp"
#include "Core/Serialization/Properties.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

class Table : public SerializationTrait {
public:
    Table() = default;
    /// The lists must have the same length.
    Table(std::vector<double> x, std::vector<double> y);

    std::vector<double> const& getX() const { return x; }
    std::vector<double> const& getY() const { return y; }

    /// Reads "X" and "Y"; lists of different length are refused and the table keeps its lists.
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    std::vector<double> x;
    std::vector<double> y;
};

template <class T>
class Table2D : public SerializationTrait {
public:
    Table2D() = default;
    /// nx·ny default values.
    Table2D(std::vector<double> x, std::vector<double> y)
        : x(std::move(x)), y(std::move(y)), values(this->x.size() * this->y.size()) {}

    std::vector<double> const& getX() const { return x; }
    std::vector<double> const& getY() const { return y; }
    std::vector<T> const& getValues() const { return values; }

    /// values[i·ny + j]; the caller keeps i < nx and j < ny.
    T const& operator()(unsigned long i, unsigned long j) const { return values[i * y.size() + j]; }
    T& operator()(unsigned long i, unsigned long j) { return values[i * y.size() + j]; }

    /// Reads "X", "Y" and "Values"; a value count other than nx·ny is refused and the table keeps what it
    /// held.
    void load(Properties const& properties) override {
        std::vector<double> newX, newY;
        std::vector<T> newValues;
        properties.load(newX, "X");
        properties.load(newY, "Y");
        properties.load(newValues, "Values");
        if (newValues.size() != newX.size() * newY.size())
            throw std::runtime_error(
                fmt::format("Table2D::load: expected {} values for a {} by {} grid, got {}",
                            newX.size() * newY.size(), newX.size(), newY.size(), newValues.size()));
        x = std::move(newX);
        y = std::move(newY);
        values = std::move(newValues);
    }

    void save(Properties& properties) const override {
        properties.save("X", x);
        properties.save("Y", y);
        nlohmann::json list = nlohmann::json::array();
        for (auto const& v : values)
            list.push_back(nlohmann::json(v));
        properties.save("Values", list);
    }

private:
    std::vector<double> x;
    std::vector<double> y;
    std::vector<T> values;
};

#pragma once
// Three-component real vector with its storage inside the object: a fem::Vector that can be handed to any
// routine taking a vector, yet is created, copied and dropped without touching the heap. Saved as the
// three numbers "X", "Y", "Z" under its owner's key (a value: no "ClassName").
#include "Core/Serialization/Properties.hpp"
#include "Fem/linalg/vector.hpp"

#include <array>
#include <ostream>

class FixedVector : public fem::Vector, public SerializationTrait {
public:
    FixedVector();
    FixedVector(double x, double y, double z);
    FixedVector(FixedVector const& other);
    FixedVector(FixedVector&& other) noexcept;
    FixedVector& operator=(FixedVector const& other);
    FixedVector& operator=(FixedVector&& other) noexcept;
    ~FixedVector() override = default;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    static FixedVector const Null;
    static FixedVector const X;
    static FixedVector const Y;
    static FixedVector const Z;

private:
    // The fem::Vector base views these slots; copies copy values, never the data pointer.
    std::array<double, 3> storage{};
};

/// "[x, y, z]" with each component in its shortest round-trip decimal form.
std::ostream& operator<<(std::ostream& out, FixedVector const& v);

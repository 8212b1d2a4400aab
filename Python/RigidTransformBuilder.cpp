/*
 * Builds the transform part by part: an argument that is not None is checked to be a sequence of
 * three, then its items are cast to double, while None leaves that part as the default-constructed
 * transform has it.
 */
#include "Python/RigidTransformBuilder.hpp"

#include <string>

namespace pb = pybind11;

namespace ostrel::Types {

namespace {

/// The object as a sequence of exactly three items, or the length error.
pb::sequence three_items(pb::handle object, char const* message) {
    // reinterpret_borrow below does not check the type, so this test has to come first. A string
    // passes as a sequence: "abc" gets through the length check too and fails at the cast to
    // double.
    if (!PySequence_Check(object.ptr()))
        throw pb::cast_error("Unable to convert " + std::string(pb::str(pb::type::of(object).attr("__name__"))) +
                             " to a sequence");
    auto const sequence = pb::reinterpret_borrow<pb::sequence>(object);
    if (pb::len(sequence) != 3) throw pb::value_error(message);
    return sequence;
}

} // namespace

RigidTransform build_rigid_transform(pb::handle translation, pb::handle rotation) {
    RigidTransform transform;
    if (!translation.is_none()) {
        auto const t = three_items(translation, "translation must be a length-3 sequence (x, y, z) or None");
        transform.translation = FixedVector(pb::cast<double>(t[0]), pb::cast<double>(t[1]), pb::cast<double>(t[2]));
    }
    if (!rotation.is_none()) {
        char const* const message = "rotation must be a 3x3 nested sequence (3 rows of 3 entries) or None";
        auto const rows = three_items(rotation, message);
        for (int i = 0; i < 3; ++i) {
            auto const row = three_items(rows[static_cast<std::size_t>(i)], message);
            for (int j = 0; j < 3; ++j)
                transform.rotation(i, j) = pb::cast<double>(row[static_cast<std::size_t>(j)]);
        }
    }
    return transform;
}

} // namespace ostrel::Types

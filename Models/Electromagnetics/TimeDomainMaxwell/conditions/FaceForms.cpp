/*
 * Builds the face terms of one field block: a curl coupling to the other block plus a penalty on
 * the field itself, all under the same marker and override.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/FaceForms.hpp"

#include "Fem/fem/coefficient.hpp"

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

void addFaceGroup(BlockWeakFormManager& manager, FieldBlock field, FieldBlock other, double curlSign,
                  Marker const& marker, std::shared_ptr<fem::Coefficient const> const& penalty,
                  CouplingOverride const& ovr) {
    auto const one = std::make_shared<fem::ConstantCoefficient const>(1.0);
    addCurl<OneNormalForm>(manager, other, field, curlSign, marker,
                           [&](int k) { return std::make_tuple(one, k, ovr); });
    for (int i = 0; i < 3; ++i)
        addForm<ZeroNormalForm>(manager, field[i], field[i], -1.0, marker, penalty, ovr);
    // Together with the diagonal -1 forms this leaves -(δij - ni nj) times the penalty: for n =
    // (0, 0, 1) the z terms cancel and only x and y are penalized.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            addForm<TwoNormalForm>(manager, field[i], field[j], +1.0, marker, penalty, j, i, ovr);
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell

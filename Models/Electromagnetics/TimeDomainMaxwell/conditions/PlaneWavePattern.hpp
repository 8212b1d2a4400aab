#pragma once
// The transverse pattern of a plane wave on a face: E = p, or H = Y·(d × p) with Y the local wave
// admittance, d the direction of travel and p the electric field (not normalised here). Sources of the
// conditions are assembled from a pair of these.
#include "Base/Types/FixedVector.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Fem/fem/coefficient.hpp"

#include <memory>
#include <utility>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class PlaneWavePattern : public ostrel::VectorEngine<PlaneWavePattern> {
public:
    /// admittance null: the electric pattern p; otherwise the magnetic pattern Y·(d × p).
    PlaneWavePattern(std::shared_ptr<fem::Coefficient const> admittance, FixedVector const& p,
                     FixedVector const& d)
        : VectorEngine(3), admittance(std::move(admittance)), p(p), d(d) {}

    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        if (!admittance) {
            for (int k = 0; k < 3; ++k)
                V(k) = p(k);
            return;
        }
        double const y = const_cast<fem::Coefficient&>(*admittance).Eval(T, ip);
        V(0) = y * (d(1) * p(2) - d(2) * p(1));
        V(1) = y * (d(2) * p(0) - d(0) * p(2));
        V(2) = y * (d(0) * p(1) - d(1) * p(0));
    }

private:
    std::shared_ptr<fem::Coefficient const> admittance;
    FixedVector p, d;
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell

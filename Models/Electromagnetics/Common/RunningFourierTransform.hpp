#pragma once
// Phasors of sampled real 3-vector fields at a fixed list of frequencies, built one sample at a time
// without keeping the samples: X(f) ≈ Σ_k (t_k − t_{k−1}) x(t_k) e^{−i2πf t_k} (a rectangle rule over the
// sample times). One transform serves one fixed point set, for example the quadrature points of a
// far-field surface.
#include "Base/Types/ComplexFixedVector.hpp"
#include "Base/Types/FixedVector.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace ostrel::Electromagnetics::Common {

class RunningFourierTransform {
public:
    /// All phasors zero; no sample seen yet.
    RunningFourierTransform(std::vector<double> frequencies, std::size_t pointCount);

    /// Folds the sample taken at time t (one vector per point) into every phasor. The first sample only
    /// records its time; a sample at the same or an earlier time than the previous one adds nothing but
    /// becomes the previous time. A sample whose length is not the point count throws
    /// std::invalid_argument and changes nothing.
    void accumulate(double t, std::span<FixedVector const> sample);

    /// [Hz], in the order given; the rows of `phasors` follow it.
    std::vector<double> frequencies;
    std::size_t pointCount;
    /// phasors[frequency][point].
    std::vector<std::vector<ComplexFixedVector>> phasors;
    double previousTime = 0.0;
    /// The largest interval between two consecutive samples so far (for undersampling checks).
    double largestInterval = 0.0;
    bool hasPrevious = false;
};

} // namespace ostrel::Electromagnetics::Common

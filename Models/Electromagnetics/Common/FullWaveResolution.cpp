#include "Models/Electromagnetics/Common/FullWaveResolution.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel::Electromagnetics::Common {

void require_full_wave_resolution(std::string const& who, double frequency, fem::Mesh& mesh, int order,
                                  fem::MatrixCoefficient& permittivity, fem::MatrixCoefficient& conductivity,
                                  fem::MatrixCoefficient& reluctivity) {
    double const omega = 6.283185307179586 * frequency;
    // The smallest (k h/p)² and, for the message, the frequency at which it reaches the limit: k² grows
    // as ω² in an insulator and as ω in a good conductor, so the limit is found per element.
    double worst = std::numeric_limits<double>::infinity(), lowest = 0.0;
    fem::DenseMatrix K;
    fem::IsoparametricTransformation T;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        mesh.GetElementTransformation(e, &T);
        fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(mesh.GetElementGeometry(e));
        T.SetIntPoint(&centre);
        permittivity.Eval(K, T, centre);
        double const eps = std::min({K(0, 0), K(1, 1), K(2, 2)});
        conductivity.Eval(K, T, centre);
        double const sigma = std::max(0.0, std::min({K(0, 0), K(1, 1), K(2, 2)}));
        reluctivity.Eval(K, T, centre);
        double const nu = std::max({K(0, 0), K(1, 1), K(2, 2)});
        if (!(eps > 0.0) || !(nu > 0.0)) continue;
        double const h = mesh.GetElementSize(e, 0) / std::max(order, 1);
        double const k2 = omega * std::hypot(omega * eps, sigma) / nu;
        double const kh2 = k2 * h * h;
        if (kh2 < worst) worst = kh2;
        if (kh2 < fullWaveMinimumKh * fullWaveMinimumKh) {
            // The frequency at which this element reaches the limit: ω √((ωε)² + σ²) = ν (limit/h)².
            double const target = nu * std::pow(fullWaveMinimumKh / h, 2);
            // Solve ω² √(ε² + (σ/ω)²) = target by a few fixed-point steps from the insulating root.
            double w = std::sqrt(target / eps);
            for (int i = 0; i < 60; ++i)
                w = target / std::hypot(w * eps, sigma);
            lowest = std::max(lowest, w / 6.283185307179586);
        }
    }
    Parallel::AllReduceMax(&lowest, 1);
    if (lowest > frequency)
        throw ApplicationException(
            "{}: at {:g} Hz the wavelength is too long against the mesh's elements for a full-wave solve: "
            "the smallest k*h/p is {:.3g}, below the limit {:g} under which round-off swamps the field's gradient "
            "(electrostatic) part. On this mesh the frequency must be at least {:.3g} Hz; below it use a "
            "quasi-static model (electrostatics, or time-harmonic magnetics for eddy currents).",
            who, frequency, std::sqrt(worst), fullWaveMinimumKh, lowest);
}

} // namespace ostrel::Electromagnetics::Common

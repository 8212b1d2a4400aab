// Limits of the 1-D dof and quadrature-point counts that tensor kernels are compiled for (24 each
// on the host).
#pragma once

namespace fem {

struct DofQuadLimits {
    int MAX_D1D = 0;       // dofs per direction
    int MAX_Q1D = 0;       // quadrature points per direction
    int HCURL_MAX_D1D = 0; // the same for H(curl) and H(div) kernels
    int HCURL_MAX_Q1D = 0;
    int HDIV_MAX_D1D = 0;
    int HDIV_MAX_Q1D = 0;
    int MAX_INTERP_1D = 0;
    int MAX_DET_1D = 0;
};

struct DeviceDofQuadLimits : public DofQuadLimits {
    /// The process-wide limits (MAX_D1D = MAX_Q1D = 24).
    static const DeviceDofQuadLimits& Get();
};

} // namespace fem

#pragma once
// v_1 = M_1 u_1 with field sizes (3); see apply_qf_common.h for the layouts.
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_qf_common.h"

inline int f_apply_3(void*, const CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    return ApplyQData<3, 0>(Q, in, out);
}

#pragma once
// v_1 = M_1 u_1, v_2 = M_2 u_2 with field sizes (2, 2); see apply_qf_common.h for the layouts.
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_qf_common.h"

inline int f_apply_22(void*, const CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    return ApplyQData<2, 2>(Q, in, out);
}

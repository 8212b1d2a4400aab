#pragma once
// v_1 = M_1 u_1, v_2 = M_2 u_2 with field sizes (1, 3); see apply_qf_common.h for the layouts.
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_qf_common.h"

inline int f_apply_13(void*, const CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    return ApplyQData<1, 3>(Q, in, out);
}

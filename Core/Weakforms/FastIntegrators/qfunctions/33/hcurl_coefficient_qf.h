#pragma once
// Per-attribute 3×3 material tensors read from a kernel context of 8-byte cells:
//   cell 0              A, the number of attributes covered (int in the low 4 bytes)
//   cells 1 … A         block index of attribute 1 … A (int)
//   cell A + 1          number of blocks (int); the last block is all zeros
//   cells A + 2 + 9b …  block b, entry (r, c) at r + 3c (double)
// With A = 0 every point reads block 0. An attribute outside 1 … A reads the zero block; without a
// context the tensor is the identity.
#include <ceed.h>

#include <cstdint>
#include <cstring>

inline CeedInt HcurlContextInt(const void* ctx, CeedInt cell) {
    std::int32_t v;
    std::memcpy(&v, static_cast<const char*>(ctx) + 8 * static_cast<std::size_t>(cell), sizeof(v));
    return v;
}

/// The first entry of the tensor of the point with (truncated) attribute `attribute`.
inline const CeedScalar* HcurlContextBlock(const void* ctx, CeedScalar attribute) {
    static const CeedScalar identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (!ctx) return identity;
    const CeedInt A = HcurlContextInt(ctx, 0);
    CeedInt b = 0;
    if (A > 0) {
        const CeedInt t = static_cast<CeedInt>(attribute);
        b = (t >= 1 && t <= A) ? HcurlContextInt(ctx, t) : HcurlContextInt(ctx, A + 1) - 1;
    }
    return reinterpret_cast<const CeedScalar*>(static_cast<const char*>(ctx) +
                                               8 * static_cast<std::size_t>(A + 2 + 9 * b));
}

/// v = s · M T Mᵀ u at one point: w = Mᵀu, z = T w, v = s M z. M(i, j) is m[3i + j].
inline void HcurlSandwich(const CeedScalar m[9], const CeedScalar* T, CeedScalar s, const CeedScalar u[3],
                          CeedScalar v[3]) {
    CeedScalar w[3], z[3];
    for (int j = 0; j < 3; ++j)
        w[j] = m[j] * u[0] + m[3 + j] * u[1] + m[6 + j] * u[2];
    for (int r = 0; r < 3; ++r)
        z[r] = T[r] * w[0] + T[r + 3] * w[1] + T[r + 6] * w[2];
    for (int i = 0; i < 3; ++i)
        v[i] = s * (m[3 * i] * z[0] + m[3 * i + 1] * z[1] + m[3 * i + 2] * z[2]);
}

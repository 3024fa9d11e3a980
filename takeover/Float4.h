// Four floats handled as one value, so the IO cycle's loops are vectorized by construction (SSE on
// x86-64, NEON on ARM) rather than left to the optimizer's mood. Every operation is the exact IEEE
// single-precision operation of each lane, the same as the scalar one.
#pragma once

#include <cstdint>
#include <cstring>

using Float4 = float __attribute__((vector_size(16)));
using Int4 = int32_t __attribute__((vector_size(16)));

inline Float4 splat4(float x) { return Float4{x, x, x, x}; }

// Unaligned, so any sample index will do.
inline Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }

inline Float4 abs4(Float4 v) { return Float4(Int4(v) & 0x7fffffff); }

// Per lane, the larger of the two; a NaN in v never replaces acc (it compares false).
inline Float4 max4(Float4 acc, Float4 v) { return v > acc ? v : acc; }

// Per lane, x unless it passes limit from below (or is NaN), else limit.
inline Float4 atMost4(Float4 x, Float4 limit) { return x < limit ? x : limit; }

// Per lane, x unless it passes limit from above (or is NaN), else limit.
inline Float4 atLeast4(Float4 x, Float4 limit) { return x > limit ? x : limit; }

// The largest lane, ignoring NaN lanes; start when no lane is larger.
inline float maxLane(Float4 v, float start) {
    float m = start;
    for (int i = 0; i < 4; ++i)
        if (v[i] > m) m = v[i];
    return m;
}

// The integers first .. first+3 as floats, each rounded exactly as a scalar conversion would.
inline Float4 count4(int32_t first) {
    return __builtin_convertvector(Int4{first, first + 1, first + 2, first + 3}, Float4);
}

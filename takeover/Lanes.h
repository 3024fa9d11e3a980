// N floats handled as one value, so the IO cycle's loops are vectorized by construction rather
// than left to the optimizer's mood: four lanes fit the baseline of every 64-bit processor (SSE2,
// NEON), eight an AVX2 register and sixteen an AVX-512 one. Every operation is the exact IEEE
// single-precision operation of each lane, the same as the scalar one.
//
// In an optimized build the wider types only live inside functions built for the instruction set
// that holds them, where these helpers are inlined. Unoptimized, nothing is inlined and they live
// in ordinary functions, emulated with narrower instructions. Either way a call that passes one
// joins two functions built alike, so the warning that the calling convention differs between
// differently built functions does not apply.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// A plain alias template would drop the vector attribute of a size that depends on N.
template <int N>
struct LaneTypes {
    typedef float Floats __attribute__((vector_size(N * 4)));
    typedef int32_t Ints __attribute__((vector_size(N * 4)));
};
template <int N>
using Floats = typename LaneTypes<N>::Floats;
template <int N>
using Ints = typename LaneTypes<N>::Ints;

template <int N>
inline Floats<N> splat(float x) {
    return Floats<N>{} + x;
}

// Unaligned, so any sample index will do.
template <int N>
inline Floats<N> load(const float* p) {
    Floats<N> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <int N>
inline void store(float* p, Floats<N> v) {
    std::memcpy(p, &v, sizeof v);
}

template <int N>
inline Floats<N> abs(Floats<N> v) {
    return Floats<N>(Ints<N>(v) & 0x7fffffff);
}

// Per lane, the larger of the two; a NaN in v never replaces acc (it compares false).
template <int N>
inline Floats<N> max(Floats<N> acc, Floats<N> v) {
    return v > acc ? v : acc;
}

// Lane i of the result is lane pick(i) of a (below N) or of b (from N on); pick must be a
// constant expression, so that the compiler can choose the cheapest shuffle for it.
template <int N, class Pick, size_t... I>
constexpr Ints<N> laneIndexes(Pick pick, std::index_sequence<I...>) {
    return Ints<N>{pick(int(I))...};
}
#if defined(__clang__)
// clang spells the shuffle with the lane numbers as separate constants.
template <int N, class Pick, size_t... I>
inline Floats<N> shuffleLanes(Floats<N> a, Floats<N> b, std::index_sequence<I...>) {
    return __builtin_shufflevector(a, b, Pick{}(int(I))...);
}
template <int N, class Pick>
inline Floats<N> shuffle(Floats<N> a, Floats<N> b, Pick) {
    return shuffleLanes<N, Pick>(a, b, std::make_index_sequence<N>());
}
#else
template <int N, class Pick>
inline Floats<N> shuffle(Floats<N> a, Floats<N> b, Pick pick) {
    constexpr Ints<N> indexes = laneIndexes<N>(pick, std::make_index_sequence<N>());
    return __builtin_shuffle(a, b, indexes);
}
#endif
template <int N, class Pick>
inline Floats<N> shuffle(Floats<N> a, Pick pick) {
    return shuffle<N>(a, a, pick);
}

// Folds the upper Half lanes onto the lower ones, then again, down to lane 0.
template <int N, int Half = N / 2>
inline Floats<N> foldMax(Floats<N> v) {
    if constexpr (Half == 0) {
        return v;
    } else {
        return foldMax<N, Half / 2>(max<N>(v, shuffle<N>(v, [](int i) { return i ^ Half; })));
    }
}

// The largest lane of v, which holds no NaN, or start when no lane is larger.
template <int N>
inline float maxLane(Floats<N> v, float start) {
    const float m = foldMax<N>(v)[0];
    return m > start ? m : start;
}

// The integers first, first+1, ...
template <int N>
inline Ints<N> consecutive(int32_t first) {
    return first + laneIndexes<N>([](int i) { return i; }, std::make_index_sequence<N>());
}

#pragma GCC diagnostic pop

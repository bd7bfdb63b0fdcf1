// Included first by files whose floating-point results must be the same on every build: every
// product and sum rounded on its own, in the order written (no fused multiply-add, no fast-math).
// Results compare exactly against thresholds such as the search radius.
#pragma once

#if defined(__clang__)
#pragma clang fp contract(off)
#else
#pragma GCC optimize("fp-contract=off")
#endif

#ifdef __FAST_MATH__
#error "this file relies on IEEE evaluation order; do not build it with -ffast-math"
#endif

// Constant kernel tables. This file is compiled once per build: each tier
// build defines its table and exported accessor, the library build its
// candidate tables and its own initial sets. Everything is constant data.
#include "backend/cpu/multiversion/dispatch_table.h"

#include "backend/cpu/kernels/gemm.h"
#include "backend/cpu/kernels/lstm_cell_update.h"
#include "backend/cpu/kernels/lstm_gates.h"
#include "backend/cpu/kernels/matmul_nt.h"
#include "backend/cpu/kernels/matvec.h"
#include "backend/cpu/kernels/qgemm.h"
#include "backend/cpu/kernels/quant_kernels.h"
#include "backend/cpu/kernels/softmax.h"
#include "backend/cpu/multiversion/tier_sets.h"

// Instantiates the kernel templates for one value of TAZU_TIER and gathers their addresses into
// constant records. The set builders turn a lane count and blocking sizes into one record of
// function pointers, and the class functions choose the blocking sizes for a PackedVariantId.
// kTable joins their results with the sets of tier_sets.h, while the TAZU_TIER conditionals settle
// the lane count, the int8 form and the softmax entries. A tier build hands its table out through
// one C accessor; the library build uses functions in namespace tazu and adds candidate and
// reference tables.
#define TZ_EXPORT extern "C" __attribute__((visibility("default")))

namespace tazu::TAZU_KNS {
namespace {

// In bytes, one 256-bit vector. The f32 and int8 dot-product sets report it as their scratch
// alignment; the dequantising sets report qgemm::kScratchAlignment instead.
constexpr uint64_t kAlign = 32;

// The 16-lane cell update where 16 lanes are one register.
template <int L>
constexpr LstmCellUpdateFn* lstmCellUpdate() {
#ifdef __AVX512F__
    // The discarded branch of if constexpr is not instantiated, so cellUpdate is built here for 16
    // lanes and no other width.
    if constexpr (L == 16) return &lstm::cellUpdate<16>;
#endif
    // A null entry means the set has no such kernel, so it must be tested before a call. Without
    // AVX-512 even a 16-lane set ends here.
    return nullptr;
}

// The indirect-A product where the tier builds it (its own 16-lane sets).
template <int L, size_t KC>
constexpr MatmulIndirectFn* matmulIndirect() {
#if TAZU_TIER >= 3
    // The guard is the tier number, not __AVX512F__, so the library build's 16-lane candidates
    // hold null here.
    if constexpr (L == 16) return &matmul::Indirect<L, KC>::matmulF32Indirect;
#endif
    return nullptr;
}

// The tuning record, the scratch size and the kernels all take the same KC, MC and NC, so a caller
// that blocks by the tuning matches what the kernels were built for.
template <int L, size_t KC, size_t MC, size_t NC>
constexpr F32Kernels f32Set() {
    using P = matmul::Pack<L, KC, MC, NC>;
    using D = matmul::Driver<L, KC, MC, NC>;
    // The initialisers are positional and must follow the field order of F32Kernels: two entries
    // of the same pointer type could be swapped without a compile error. nr is two vectors, for
    // example 16 columns at L = 8.
    return F32Kernels{
        MatmulTuning{matmul::kMR, 2 * L, L, KC, MC, NC},
        matmul::scratchBytes(KC, MC, NC),
        kAlign,
        &P::packBTileF32,
        &P::packATileF32,
        &P::packBTileF16ToPackedF32,
        &P::packATileF16ToPackedF32,
        &D::matmulF32PackedB,
        &D::matmulF32PackedAB,
        &D::matmulF32TiledA,
        &matmul::InPlace<L>::matmulF32InPlace,
        &matmul::Rows<L, KC>::matmulF32RowsPackedB,
        lstmCellUpdate<L>(),
        &lstm::Gates<L, KC>::rowsPanels,
        matmulIndirect<L, KC>(),
    };
}

template <int L>
constexpr F32Kernels f32Class(PackedVariantId id) {
    // The large class, and any value outside the enum, leaves the switch and takes the last
    // return, so every path yields a set.
    switch (id) {
        case PackedVariantId::small: return f32Set<L, 128, 144, 128>();
        case PackedVariantId::medium: return f32Set<L, 256, 144, 256>();
        case PackedVariantId::large: break;
    }
    return f32Set<L, 512, 288, 512>();
}

#if TAZU_TIER == 0
// Dequantising sets (f32 arithmetic on int8 panels): mr 6, nr 2L.
template <int L, size_t KC, size_t MC, size_t NC>
constexpr QuantKernels quantF32Set() {
    using K = qgemm::Kernel<L, KC, MC, NC>;
    // The eight nulls fill the entries that quantI8Set gives to its in-place, A-quantising, pair
    // and quad kernels. A user of these sets has only the packed-B product to call.
    return QuantKernels{QuantTuning{qgemm::kMR, K::NR, L, KC, MC, NC},
                        K::SCRATCH_BYTES,
                        qgemm::kScratchAlignment,
                        K::PB_TOTAL_BYTES,
                        &K::packBTileQ4_0,
                        &K::packBTileQ8_0,
                        &K::matmulQx0PackedB,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr};
}

template <int L>
constexpr QuantKernels quantF32Class(PackedVariantId id) {
    switch (id) {
        case PackedVariantId::small: return quantF32Set<L, 128, 144, 128>();
        case PackedVariantId::medium: return quantF32Set<L, 256, 144, 256>();
        case PackedVariantId::large: break;
    }
    // MC is 240 here against 288 in the large f32 class; both are multiples of the mr of 6, 240
    // being 40 strips of rows.
    return quantF32Set<L, 512, 240, 512>();
}
#endif

// int8 dot-product sets (the VNNI tiers, the v3 tier's AVX2 form, the bw form
// of the v4 tier without VNNI; the portable form in the library build):
// mr 4, nr 8, 8 lanes, no A block (the bw form's packed product pairs its
// 8-column panels into 16-column ones within the same tile size).
template <size_t KC, QuantDot E>
constexpr QuantKernels quantI8Set() {
    using K = matmul_q_i8::Kernel<KC, E>;
    // The 0 stands in the MC place, as there is no A block. NC comes from the kernel itself, so
    // only KC and the dot-product form vary between these sets.
    return QuantKernels{QuantTuning{K::MR, K::NR, 8, KC, 0, K::NC},
                        K::SCRATCH_BYTES,
                        kAlign,
                        K::PB_TOTAL_BYTES,
                        &K::packBTileQ4_0,
                        &K::packBTileQ8_0,
                        &K::matmulPackedB,
                        &K::matmulInPlaceQ4_0,
                        &K::matmulInPlaceQ8_0,
                        &K::quantizeATile,
                        &K::matmulPackedBQuantA,
                        &K::matmulInPlacePairQ4_0,
                        &K::matmulInPlacePairQ8_0,
                        &K::matmulInPlaceQuadQ4_0,
                        &K::matmulInPlaceQuadQ8_0};
}

#ifdef TZ_QGEMM_I8_DOT
// The library build needs this function too, for kInt8Reference, although its kTable takes the
// dequantising sets.
constexpr QuantKernels quantI8Class(PackedVariantId id) {
    switch (id) {
        case PackedVariantId::small: return quantI8Set<128, TZ_QGEMM_I8_DOT>();
        case PackedVariantId::medium: return quantI8Set<256, TZ_QGEMM_I8_DOT>();
        case PackedVariantId::large: break;
    }
    return quantI8Set<512, TZ_QGEMM_I8_DOT>();
}
#endif

template <int L>
constexpr MatmulNtKernels matmulNtSet() {
    // The quantised kernel gets the same 2 * L that the tuning reports as its second value, so one
    // tuning serves both products.
    return MatmulNtKernels{MatmulNtTuning{L, 2 * L}, &matmul_nt::Kernel<L>::matmulNtF32,
                           &matmul_nt_q::Kernel<L, 2 * L>::matmulNtQ8_0};
}

template <int L, size_t NC, size_t PD, QuantDot E, bool IN_ORDER = false>
constexpr MatvecKernels matvecSet() {
    using K = matvec::Kernel<L, NC, PD, IN_ORDER>;
    using Q = matvec_q::MatvecKernel<L, E>;
    // IN_ORDER reaches only the kernels of K. The two Q8_0 entries and the tuning are identical in
    // both orders, so a caller can swap one set for the other without blocking differently.
    return MatvecKernels{
        MatvecTuning{2 * L, L, NC, PD},
        &K::matvecF32,
        &K::matvecF32Range,
        &K::matvecF16,
        &K::matvecF16Range,
        &Q::matvecQ8_0KMajor,
        &Q::matvecQ8_0KMajorAccumulate,
        &K::matvecF16F32C,
        &K::matvecF32Stack,
        &K::matvecF16Stack,
        &K::matvecF16F32CStack,
        &K::matvecF32Sums,
        &K::matvecF16Sums,
        &K::matvecAddSums,
        &K::matvecAddSumsF16C,
    };
}

constexpr PackedVariantId kSmall = PackedVariantId::small;
constexpr PackedVariantId kMedium = PackedVariantId::medium;
constexpr PackedVariantId kLarge = PackedVariantId::large;

#if TAZU_TIER == 0
// The library's own set differs from the tiers in NC as well as in width: 128 against 256.
constexpr int kLanes = 4;
constexpr MatvecKernels kMatvec = matvecSet<4, 128, 4, QuantDot::f32>();
#elif TAZU_TIER == 3
constexpr int kLanes = 16;
constexpr MatvecKernels kMatvec = matvecSet<16, 256, 4, QuantDot::evex>();
#elif TAZU_TIER == 4
constexpr int kLanes = 16;
constexpr MatvecKernels kMatvec = matvecSet<16, 256, 4, TZ_QGEMM_I8_DOT>();
#elif TAZU_TIER == 2
constexpr int kLanes = 8;
constexpr MatvecKernels kMatvec = matvecSet<8, 256, 4, QuantDot::vex>();
#else
constexpr int kLanes = 8;
constexpr MatvecKernels kMatvec = matvecSet<8, 256, 4, QuantDot::avx2>();
#endif
#if TAZU_TIER == 2
// Apart from the last argument these must stay equal to kMatvec's, or the two sets would report
// different tunings.
constexpr MatvecKernels kMatvecInOrder = matvecSet<8, 256, 4, QuantDot::vex, true>();
#elif TAZU_TIER == 1
constexpr MatvecKernels kMatvecInOrder = matvecSet<8, 256, 4, QuantDot::avx2, true>();
#else
constexpr MatvecKernels kMatvecInOrder = kMatvec;
#endif

// Only the AVX-512 tiers have a wider softmax line.
#if TAZU_TIER >= 3
constexpr SoftmaxLineF32Fn* kSoftmaxLine = &softmax::lineWideF32;
// softmax.h declares the wide kernels only under __AVX512F__, so these tiers must be compiled with
// it.
constexpr SoftmaxLinesF32Fn* kSoftmaxLines = &softmax::linesWideF32;
#else
// Null says that there is no wide single-line kernel, whereas the entry for several lines holds a
// function in every build.
constexpr SoftmaxLineF32Fn* kSoftmaxLine = nullptr;
constexpr SoftmaxLinesF32Fn* kSoftmaxLines = &softmax::linesF32;
#endif

#if TAZU_TIER != 0
// Lets the one initialiser of kTable serve both kinds of quantised set; it is undefined again
// right after.
#define TZ_QUANT_CLASS(id) quantI8Class(id)
#else
#define TZ_QUANT_CLASS(id) quantF32Class<kLanes>(id)
#endif

// The class arrays are indexed by PackedVariantId, so their order must follow the enum. Both
// attention records come from the same call, which keeps them equal field for field. constinit
// rejects an initialiser that would have to run at load time.
constinit const DispatchTable kTable{
    {f32Class<kLanes>(kSmall), f32Class<kLanes>(kMedium), f32Class<kLanes>(kLarge)},
    {TZ_QUANT_CLASS(kSmall), TZ_QUANT_CLASS(kMedium), TZ_QUANT_CLASS(kLarge)},
    matmulNtSet<kLanes>(),
    kMatvec,
    attentionSet(kSoftmaxLine, kSoftmaxLines),
    attentionSet(kSoftmaxLine, kSoftmaxLines),
    conv1dSet(),
    conv2dSet(),
    fftSet(),
    activationSet(),
    ABI_VERSION,
    kLanes,
    kMatvecInOrder,
};
#undef TZ_QUANT_CLASS

#if TAZU_TIER == 0
// Each record carries its class beside the set. With three classes to a width, the 8-lane medium
// set is at index 1 * 3 + 1 = 4. A missing row would be zero-filled without an error.
constinit const F32Candidate kF32Candidates[kCandidateCount]{
    {f32Class<4>(kSmall), kSmall},  {f32Class<4>(kMedium), kMedium},  {f32Class<4>(kLarge), kLarge},
    {f32Class<8>(kSmall), kSmall},  {f32Class<8>(kMedium), kMedium},  {f32Class<8>(kLarge), kLarge},
    {f32Class<16>(kSmall), kSmall}, {f32Class<16>(kMedium), kMedium}, {f32Class<16>(kLarge), kLarge},
};
// Same order of widths and classes as kF32Candidates, so one index means the same width and class
// in both.
constinit const QuantCandidate kQuantCandidates[kCandidateCount]{
    {quantF32Class<4>(kSmall), kSmall},   {quantF32Class<4>(kMedium), kMedium},
    {quantF32Class<4>(kLarge), kLarge},   {quantF32Class<8>(kSmall), kSmall},
    {quantF32Class<8>(kMedium), kMedium}, {quantF32Class<8>(kLarge), kLarge},
    {quantF32Class<16>(kSmall), kSmall},  {quantF32Class<16>(kMedium), kMedium},
    {quantF32Class<16>(kLarge), kLarge},
};
constinit const Int8ReferenceSets kInt8Reference{
    {quantI8Class(kSmall), quantI8Class(kMedium), quantI8Class(kLarge)},
    &matvec_q::MatvecKernel<8, QuantDot::portable>::matvecQ8_0KMajorAccumulate,
};
#endif

}  // namespace
}  // namespace tazu::TAZU_KNS

#if TAZU_TIER == 0
namespace tazu {
// Points at the first of kCandidateCount records; the length is not passed along. The storage is
// static and must not be freed.
const F32Candidate* matmulCandidates() noexcept { return TAZU_KNS::kF32Candidates; }
const QuantCandidate* matmulQCandidates() noexcept { return TAZU_KNS::kQuantCandidates; }
const DispatchTable* mainBuildSets() noexcept { return &TAZU_KNS::kTable; }
const Int8ReferenceSets* int8ReferenceSets() noexcept { return &TAZU_KNS::kInt8Reference; }
}  // namespace tazu
#elif TAZU_TIER == 1
// kTable has internal linkage, so this accessor is the way to it from outside. C linkage keeps the
// symbol name unmangled, and it must match the declaration in dispatch_table.h.
TZ_EXPORT const tazu::DispatchTable* tazu_cpu_kernels_v3(void) { return &tazu::TAZU_KNS::kTable; }
#elif TAZU_TIER == 2
TZ_EXPORT const tazu::DispatchTable* tazu_cpu_kernels_v3_vnni(void) {
    return &tazu::TAZU_KNS::kTable;
}
#elif TAZU_TIER == 3
TZ_EXPORT const tazu::DispatchTable* tazu_cpu_kernels_v4(void) { return &tazu::TAZU_KNS::kTable; }
#elif TAZU_TIER == 4
TZ_EXPORT const tazu::DispatchTable* tazu_cpu_kernels_v4_novnni(void) {
    return &tazu::TAZU_KNS::kTable;
}
#endif

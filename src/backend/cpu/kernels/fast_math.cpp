#include "backend/cpu/kernels/fast_math.h"

#include <math.h>

namespace tazu::TAZU_KNS {

SinCosF32 sinCosFastF32(float x) {
    double s = 0.0, c = 0.0;
    ::sincos(static_cast<double>(x), &s, &c);
    return SinCosF32{static_cast<float>(s), static_cast<float>(c)};
}

}  // namespace tazu::TAZU_KNS

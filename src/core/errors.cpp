/*
 * Maps each error value to a fixed string for use in messages.
 */
#include "core/errors.h"

namespace tazu {

// Returns string literals, so the result stays valid for the whole run and must not be freed.
const char* errorName(Error e) noexcept {
    // There is no default case, which lets compilers with switch warnings enabled point out an
    // enumerator that has no name here. Add the case together with the enumerator, or its name
    // comes out as "Unknown".
    switch (e) {
        case Error::InvalidArgument: return "InvalidArgument";
        case Error::InvalidFormat: return "InvalidFormat";
        case Error::UnsupportedVersion: return "UnsupportedVersion";
        case Error::UnsupportedFeature: return "UnsupportedFeature";
        case Error::OutOfMemory: return "OutOfMemory";
        case Error::IoFailure: return "IoFailure";
        case Error::Unsupported: return "Unsupported";
        case Error::ExecutionFailed: return "ExecutionFailed";
        case Error::NotPowerOfTwo: return "NotPowerOfTwo";
        case Error::SizeTooSmall: return "SizeTooSmall";
        case Error::InvalidGraph: return "InvalidGraph";
        case Error::RankMismatch: return "RankMismatch";
        case Error::ShapeMismatch: return "ShapeMismatch";
        case Error::DTypeMismatch: return "DTypeMismatch";
        case Error::BackendUnavailable: return "BackendUnavailable";
        case Error::OutOfDeviceMemory: return "OutOfDeviceMemory";
        case Error::CacheLimitExceeded: return "CacheLimitExceeded";
        case Error::OutOfMemoryRam: return "OutOfMemoryRam";
        case Error::InvalidProgram: return "InvalidProgram";
        case Error::MissingPlacement: return "MissingPlacement";
        case Error::PlacementMismatch: return "PlacementMismatch";
        case Error::MissingTransfer: return "MissingTransfer";
        case Error::Overflow: return "Overflow";
        case Error::NotFound: return "NotFound";
        case Error::Cancelled: return "Cancelled";
        case Error::DeviceLost: return "DeviceLost";
        case Error::SystemResources: return "SystemResources";
        case Error::Unexpected: return "Unexpected";
    }
    // Reached for values outside the enumeration, such as 0 or a status word cast by fromCode
    // without a range check; "Unexpected" is by contrast a real error with its own case.
    return "Unknown";
}

}  // namespace tazu

// The kinds of sequence-cache policy a tensor can carry. Shared by the
// storage manager's policy records and the policy summary executors read.
#pragma once
#include <cstdint>

namespace tazu {

enum class CachePolicy : uint8_t { none = 0, growable = 1, rolling = 2 };

}  // namespace tazu

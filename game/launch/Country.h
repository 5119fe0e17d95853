#pragma once
#include <cstdint>

// The one market setting.
enum class Country : std::int32_t { CN = 0, EN = 1, BR = 2, ID = 3 };

/*
 * Fixes the width and numbers of the market values at compile time, so renumbering one stops the
 * build.
 */
#include "game/launch/Country.h"

static_assert(sizeof(Country) == 4, "the market setting is a 32-bit enumeration");
static_assert(static_cast<std::int32_t>(Country::CN) == 0 && static_cast<std::int32_t>(Country::EN) == 1 &&
              static_cast<std::int32_t>(Country::BR) == 2 && static_cast<std::int32_t>(Country::ID) == 3);

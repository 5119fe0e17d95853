/*
 * Builds version 4 UUID texts from a random source shared by the whole process. NextRandom01 takes
 * its number from the generator, or from a scripted function while one is set. GenerateUUID draws
 * a hex digit for each of the 36 positions, then overwrites the fixed ones and joins the result.
 * One mutex guards the generator and the script, so threads may draw at the same time.
 */
#include "game/util/GameTools.h"

#include <cmath>
#include <mutex>
#include <random>

#include "engine/core/Errors.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The mutex must be held for access to the other two members; a non-empty scripted takes
// precedence over the generator.
struct SharedRandom {
    std::mutex mutex;
    std::mt19937_64 generator{seed_from_entropy()};
    std::function<double()> scripted;

    static std::uint64_t seed_from_entropy() {
        std::random_device device;
        // Two draws fill the upper and lower 32 bits of the seed.
        return (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
    }
};

SharedRandom& shared_random() {
    static SharedRandom random;
    return random;
}

}  // namespace

double GameTools::NextRandom01() {
    SharedRandom& random = shared_random();
    std::function<double()> scripted;
    {
        std::lock_guard lock(random.mutex);
        if (!random.scripted) {
            // The top 53 bits make a double in [0, 1) that can never round up to 1.
            return static_cast<double>(random.generator() >> 11) * 0x1.0p-53;
        }
        // Copied under the lock and called after its release, so a script may itself use this
        // source without deadlock.
        scripted = random.scripted;
    }
    return scripted();
}

// Leaves a scripted source in place; the seed shows only once that is empty.
void GameTools::SeedRandomForTests(std::uint64_t seed) {
    SharedRandom& random = shared_random();
    std::lock_guard lock(random.mutex);
    random.generator.seed(seed);
}

void GameTools::SetRandomSourceForTests(std::function<double()> source) {
    SharedRandom& random = shared_random();
    std::lock_guard lock(random.mutex);
    random.scripted = std::move(source);
}

std::int32_t GameTools::ConvertToInt(char value) {
    const auto code = static_cast<unsigned char>(value);
    // 'a' is 97 and gives 10, 'f' gives 15. Upper-case letters fall through to the FormatError.
    if (code > 96) return code - 87;
    if (value >= '0' && value <= '9') return value - '0';
    throw engine::FormatError(std::string("ConvertToInt: '") + value + "' is not a hexadecimal digit");
}

std::string GameTools::GetConnectString(const std::vector<std::string>& strs) {
    std::string text;
    for (const std::string& part : strs) text += part;
    return text;
}

std::string GameTools::GenerateUUID() {
    std::vector<std::string> s(36);
    for (std::string& position : s) {
        const double r = NextRandom01();
        const double index = std::floor(16.0 * r);
        // Written as a negation so that NaN from a scripted source is caught too.
        if (!(index >= 0.0 && index < 16.0))
            throw engine::ArgumentOutOfRangeError("GenerateUUID: the random source left [0, 1)");
        position = std::string(1, kHexDigits[static_cast<int>(index)]);
    }
    s[14] = "4";
    // Keeps two random bits and sets the variant bits: 'e' is 14, & 3 leaves 2, | 8 makes 10, so
    // 'a'.
    s[19] = std::string(1, kHexDigits[(ConvertToInt(s[19][0]) & 0x3) | 0x8]);
    s[8] = s[13] = s[18] = s[23] = "-";
    return GetConnectString(s);
}

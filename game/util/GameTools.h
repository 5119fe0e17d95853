#pragma once
// Random identifiers in the 36-character UUID layout (version 4, RFC 4122 variant), drawn from
// the process's shared uniform random source. Not for secrets: the source is not cryptographic.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class GameTools {
public:
    // "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx", lower-case; 36 draws, one per position.
    static std::string GenerateUUID();

    // The shared uniform source: a number in [0, 1). Seeded once from the system's entropy.
    static double NextRandom01();

private:
    friend struct SystemTestAccess;
    // Tests: a fixed seed for the shared source, or a scripted source (empty: the generator).
    static void SeedRandomForTests(std::uint64_t seed);
    static void SetRandomSourceForTests(std::function<double()> source);

    static std::int32_t ConvertToInt(char value);
    static std::string GetConnectString(const std::vector<std::string>& strs);
};

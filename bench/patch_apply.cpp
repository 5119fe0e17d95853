// Delta patches on a synthetic 20 MiB module with 1 % of its bytes changed in scattered places
// (runs of 1 to 128 bytes at seeded offsets, and 20 insertions or deletions of 100 bytes that
// shift what follows). Random content: literals cannot be compressed, the worst case for a patch.
//   size   the patch (publisher defaults) against the file          goal <= 5 %
//   speed  applying it into a staged file, MD5 and SHA-256 on the way, best of 5 rounds
//                                                                    goal >= 200 MB/s
//   memory what the applier holds beyond the decoder's window, for 5, 20 and 40 MiB modules
//          (its own count, and the heap in use while it runs)
//                                                                    goal: no growth with the size
//
//   bench-patch-apply [--help]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "engine/fs/Files.h"
#include "engine/patch/PatchApplier.h"
#include "tools/patches/PatchMaker.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kMiB = 1 << 20;

Bytes module_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

Bytes changed(Bytes bytes, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::size_t target = bytes.size() / 100, done = 0;
    while (done < target) {
        std::size_t length = 1 + random() % 128;
        std::size_t at = random() % (bytes.size() - length);
        for (std::size_t i = 0; i < length; ++i) bytes[at + i] = static_cast<std::uint8_t>(random());
        done += length;
    }
    for (int shift = 0; shift < 20; ++shift) {
        std::size_t at = random() % (bytes.size() - 100);
        if (shift % 2)
            bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), 100, static_cast<std::uint8_t>(random()));
        else
            bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at) + 100);
    }
    return bytes;
}

std::string hex_digest(const Bytes& bytes, const EVP_MD* kind) {
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, kind, nullptr);
    digest.resize(length);
    return engine::files::to_hex_lower(digest);
}

struct Fixture {
    std::string folder;
    std::string base;
    Bytes result;
    Bytes patch;
    engine::patch::PatchExpectation expected;
    double make_seconds = 0;
};

Fixture make_fixture(const std::string& folder, std::size_t size, int level) {
    Fixture fixture;
    fixture.folder = folder;
    Bytes old_bytes = module_bytes(size, 20240601 + size);
    fixture.result = changed(old_bytes, 7 + size);
    fixture.base = folder + "/base-" + std::to_string(size / kMiB);
    engine::files::write_atomic(fixture.base, old_bytes);
    auto start = std::chrono::steady_clock::now();
    auto made = tools::patches::make_patch(old_bytes, fixture.result, {level, engine::patch::kDefaultWindowLogMax});
    fixture.make_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!made) throw std::runtime_error("no patch for " + std::to_string(size / kMiB) + " MiB");
    fixture.patch = std::move(made->bytes);
    fixture.expected.base_size = static_cast<std::int64_t>(old_bytes.size());
    fixture.expected.result_size = static_cast<std::int64_t>(fixture.result.size());
    fixture.expected.result_md5 = hex_digest(fixture.result, EVP_md5());
    fixture.expected.result_sha256 = hex_digest(fixture.result, EVP_sha256());
    return fixture;
}

// The patch in 64 KiB pieces, as a download gives it, the result into a staged file.
std::size_t apply_once(const Fixture& fixture, double& seconds) {
    engine::files::StagedFile staged(fixture.folder + "/result");
    auto start = std::chrono::steady_clock::now();
    engine::patch::PatchApplier applier(fixture.base, fixture.expected,
                                        [&](const std::uint8_t* data, std::size_t size) { staged.append(data, size); });
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t at = 0; at < fixture.patch.size(); at += kPiece)
        applier.write(fixture.patch.data() + at, std::min(kPiece, fixture.patch.size() - at));
    applier.finish();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    staged.discard();
    return applier.peak_memory();
}

// The heap the applier and its decoder hold once the whole patch is applied (glibc's count of
// bytes in use, so memory reused from earlier frees counts as well).
std::size_t heap_in_use() {
    struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::size_t allocated_by_apply(const Fixture& fixture) {
    std::size_t before = heap_in_use();
    engine::patch::PatchApplier applier(fixture.base, fixture.expected, [](const std::uint8_t*, std::size_t) {});
    applier.write(fixture.patch.data(), fixture.patch.size());
    applier.finish();
    return heap_in_use() - before;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf(
            "usage: bench-patch-apply\n\nMakes delta patches for synthetic modules of 5, 20 and 40 MiB with 1 %% of\n"
            "their bytes changed, in /tmp, and prints the patch size against the file (goal <= 5 %%),\n"
            "the speed of applying it (goal >= 200 MB/s) and the memory beyond the window\n"
            "(goal: the same at every size).\n");
        return 0;
    }
    std::string folder = "/tmp/torva-patch-bench-XXXXXX";
    if (!::mkdtemp(folder.data())) {
        std::fprintf(stderr, "bench-patch-apply: cannot make a folder in /tmp\n");
        return 1;
    }
    int status = 0;
    try {
        // Size and speed at the publisher's defaults.
        Fixture main = make_fixture(folder, 20 * kMiB, tools::patches::PatchSettings{}.level);
        double share = 100.0 * static_cast<double>(main.patch.size()) / static_cast<double>(main.result.size());
        std::printf(
            "20 MiB module, 1 %% changed: patch %zu bytes = %.2f %% of the file (made in %.1f s) "
            "(goal <= 5 %%) %s\n",
            main.patch.size(), share, main.make_seconds, share <= 5.0 ? "PASS" : "SHORT");
        double best = 1e9;
        for (int round = 0; round < 5; ++round) {
            double seconds = 0;
            apply_once(main, seconds);
            best = std::min(best, seconds);
        }
        double rate = static_cast<double>(main.result.size()) / 1e6 / best;
        std::printf("applying into a staged file with MD5 and SHA-256: %.0f MB/s, best of 5 (goal >= 200 MB/s) %s\n",
                    rate, rate >= 200 ? "PASS" : "SHORT");

        // Memory: the same edits at three sizes; the level does not change what the decoder holds.
        std::printf("memory beyond the window (the result's size, which the frame's window is):\n");
        std::vector<double> beyond;
        for (std::size_t size : {5 * kMiB, 20 * kMiB, 40 * kMiB}) {
            Fixture fixture = make_fixture(folder, size, 3);
            double seconds = 0;
            std::size_t peak = apply_once(fixture, seconds);
            double window_mib = static_cast<double>(fixture.result.size()) / kMiB;
            double own = static_cast<double>(peak) / kMiB - window_mib;
            double heap = static_cast<double>(allocated_by_apply(fixture)) / kMiB - window_mib;
            beyond.push_back(own);
            beyond.push_back(heap);
            std::printf("  %2zu MiB: %.2f MiB beyond by the applier's count, %.2f MiB by the heap's\n", size / kMiB,
                        own, heap);
            engine::files::remove(fixture.base);
        }
        double growth =
            *std::max_element(beyond.begin(), beyond.end()) - *std::min_element(beyond.begin(), beyond.end());
        std::printf("growth of the memory beyond the window from 5 to 40 MiB: %.3f MiB (goal <= 0.1 MiB) %s\n", growth,
                    growth <= 0.1 ? "PASS" : "SHORT");
        engine::files::remove(main.base);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-patch-apply: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}

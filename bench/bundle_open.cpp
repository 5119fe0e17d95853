// Bundles: opening reads the index only, and loading one large asset runs near the speed of
// OpenSSL's AES-256-GCM. From the page cache, best or median of several rounds:
//   the index of 1,000 assets of 256 bytes: bytes besides the names per asset (goal <= 24) and
//     the share of the file that opening reads (goal < 10 %)
//   opening a bundle of 50,000 assets (goal <= 2 ms, median)
//   loading one 64 MiB asset from a freshly opened bundle against a plain EVP AES-256-GCM
//     decryption of the same size in memory, the limit (goal: at least 0.5 of its speed)
//
//   bench-bundle-open [--help]
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/support/Processes.h"
#include "bench/support/Verdict.h"
#include "engine/bundle/Bundle.h"
#include "engine/bundle/BundleWriter.h"
#include "engine/bundle/ByteSource.h"
#include "engine/bundle/TextResource.h"

namespace {

constexpr int kSmallAssets = 1000;
constexpr std::size_t kSmallAssetSize = 256;
constexpr int kManyAssets = 50000;
constexpr std::size_t kLargeAssetSize = 64u << 20;
const std::string kKey = "Bench0Key0123abc";

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

template <class F>
double median_seconds(int rounds, F&& run) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return bench::spread_of(times).median;
}

template <class F>
double best_seconds(int rounds, F&& run) {
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// The reference: one EVP AES-256-GCM decryption of `size` bytes, buffers allocated beforehand.
double openssl_decrypt_seconds(std::size_t size, int rounds) {
    std::vector<std::uint8_t> key = random_bytes(32, 1), nonce = random_bytes(12, 2), in = random_bytes(size, 3);
    std::vector<std::uint8_t> out(size);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    double seconds = best_seconds(rounds, [&] {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int written = 0;
        EVP_DecryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr);
        for (std::size_t done = 0; done < size; done += 1 << 30) {
            int piece = static_cast<int>(std::min<std::size_t>(size - done, 1 << 30));
            EVP_DecryptUpdate(ctx, out.data() + done, &written, in.data() + done, piece);
        }
        EVP_CIPHER_CTX_free(ctx);  // the tag is not checked: the reference is the bulk speed
    });
    EVP_CIPHER_free(cipher);
    return seconds;
}

// Assets named asset0, asset1, ... of `size` random bytes; the names' total length goes to `names`.
std::string build_small(const std::filesystem::path& folder, const char* file, int count, std::size_t size,
                        std::uint64_t& names) {
    engine::BundleWriter writer;
    names = 0;
    for (int i = 0; i < count; ++i) {
        std::string name = "asset" + std::to_string(i);
        names += name.size();
        writer.add_text(std::move(name), random_bytes(size, 100 + std::uint64_t(i)));
    }
    std::string path = (folder / file).string();
    writer.write(path, kKey);
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        std::printf(
            "usage: bench-bundle-open\n\nBuilds three bundles in /tmp (1,000 assets of 256 bytes; 50,000 assets;\n"
            "one asset of 64 MiB), then measures opening the first two and loading the asset of the third.\n");
        return std::string(argv[1]) == "--help" ? 0 : 2;
    }
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("torva-bundle-bench-" + std::to_string(::getpid()));
    try {
        std::filesystem::create_directories(folder);
        engine::Bundles::set_key(kKey);

        // The index of small assets.
        std::uint64_t names = 0;
        std::string small_path = build_small(folder, "small", kSmallAssets, kSmallAssetSize, names);
        std::uint64_t file_size = std::filesystem::file_size(small_path);
        std::uint64_t read_by_open = 0;
        double open_small = best_seconds(200, [&] {
            auto bundle = engine::Bundle::open(small_path);
            if (!bundle || bundle->asset_names().size() != kSmallAssets)
                throw std::runtime_error("the bundle does not open");
            read_by_open = bundle->bytes_read();
        });
        double whole_small = best_seconds(200, [&] {
            auto source = engine::FileByteSource::open(small_path);
            std::vector<std::uint8_t> all(source->size());
            if (!source->read_at(0, all)) throw std::runtime_error("cannot read the file");
        });
        // Header and the index's tag are read once per bundle; the rest is the index.
        const double per_asset =
            double(read_by_open - engine::bundle_format::kHeaderSize - engine::kBundleTagSize - names) / kSmallAssets;
        const double share = 100.0 * double(read_by_open) / double(file_size);
        std::printf("open, %d x %zu B      : %8.1f us, reads %llu of %llu bytes; reading the whole file %.1f us\n",
                    kSmallAssets, kSmallAssetSize, open_small * 1e6, static_cast<unsigned long long>(read_by_open),
                    static_cast<unsigned long long>(file_size), whole_small * 1e6);

        // Opening many assets.
        std::uint64_t many_names = 0;
        std::string many_path = build_small(folder, "many", kManyAssets, kSmallAssetSize, many_names);
        double open_many = median_seconds(51, [&] {
            auto bundle = engine::Bundle::open(many_path);
            if (!bundle || !bundle->contains("asset49999")) throw std::runtime_error("the bundle does not open");
        });
        std::printf("open, %d assets     : %8.1f us (median)\n", kManyAssets, open_many * 1e6);

        // Loading the large asset.
        engine::BundleWriter large;
        large.add_text("large", random_bytes(kLargeAssetSize, 7));
        std::string large_path = (folder / "large").string();
        large.write(large_path, kKey);
        double load_seconds = best_seconds(5, [&] {
            auto bundle = engine::Bundle::open(large_path);
            auto asset = bundle ? bundle->load_asset<engine::TextResource>("large") : nullptr;
            if (!asset || asset->bytes().size() != kLargeAssetSize)
                throw std::runtime_error("the large asset does not load");
        });
        double decrypt_seconds = openssl_decrypt_seconds(kLargeAssetSize, 5);
        double mib = double(kLargeAssetSize) / (1 << 20);
        std::printf("load one 64 MiB asset : %8.1f MiB/s; OpenSSL AES-256-GCM in memory %.1f MiB/s\n",
                    mib / load_seconds, mib / decrypt_seconds);

        bench::verdict("bundle index", bench::format("%.1f bytes per asset besides its name", per_asset), "<= 24",
                       per_asset <= 24);
        bench::verdict(bench::format("opening %d assets of %zu bytes", kSmallAssets, kSmallAssetSize),
                       bench::format("reads %.2f %% of the file", share), "< 10 %", share < 10);
        bench::verdict(bench::format("opening %d assets", kManyAssets), bench::format("%.2f ms", open_many * 1e3),
                       "<= 2 ms", open_many <= 0.002);
        bench::verdict("loading a 64 MiB asset",
                       bench::format("%.2fx the speed of AES-256-GCM in memory", decrypt_seconds / load_seconds),
                       ">= 0.50x", decrypt_seconds / load_seconds >= 0.5);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-bundle-open: %s\n", error.what());
        std::filesystem::remove_all(folder);
        return 1;
    }
    std::filesystem::remove_all(folder);
    return 0;
}

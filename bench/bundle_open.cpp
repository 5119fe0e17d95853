// Bundles: opening reads the index only, and loading one large asset runs near the speed of
// OpenSSL's AES-256-GCM. Figures, all from the page cache, best of several rounds:
//   open a bundle of 1,000 assets: bytes read by the reader, and the time against reading the
//     whole file (goal: a small fraction of both)
//   load one 64 MiB asset from a freshly opened bundle against a plain EVP AES-256-GCM
//     decryption of the same size in memory (goal: at least 0.5 of its speed)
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

#include "engine/bundle/Bundle.h"
#include "engine/bundle/BundleWriter.h"
#include "engine/bundle/ByteSource.h"
#include "engine/bundle/TextResource.h"

namespace {

constexpr int kSmallAssets = 1000;
constexpr std::size_t kSmallAssetSize = 4096;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        std::printf("usage: bench-bundle-open\n\nBuilds two bundles in /tmp (1,000 assets of 4 KiB; one asset of 64 MiB),\n"
                    "then measures opening the first and loading the asset of the second.\n");
        return std::string(argv[1]) == "--help" ? 0 : 2;
    }
    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("torva-bundle-bench-" + std::to_string(::getpid()));
    try {
        std::filesystem::create_directories(folder);
        engine::Bundles::set_key(kKey);

        engine::BundleWriter many;
        for (int i = 0; i < kSmallAssets; ++i) many.add_text("asset" + std::to_string(i), random_bytes(kSmallAssetSize, 100 + i));
        std::string many_path = (folder / "many").string();
        many.write(many_path, kKey);
        engine::BundleWriter large;
        large.add_text("large", random_bytes(kLargeAssetSize, 7));
        std::string large_path = (folder / "large").string();
        large.write(large_path, kKey);

        // Opening the bundle of 1,000 assets.
        std::uint64_t file_size = std::filesystem::file_size(many_path);
        std::uint64_t read_by_open = 0;
        double open_seconds = best_seconds(200, [&] {
            auto bundle = engine::Bundle::open(many_path);
            if (!bundle || bundle->asset_names().size() != kSmallAssets) throw std::runtime_error("the bundle does not open");
            read_by_open = bundle->bytes_read();
        });
        double whole_seconds = best_seconds(200, [&] {
            auto source = engine::FileByteSource::open(many_path);
            std::vector<std::uint8_t> all(source->size());
            if (!source->read_at(0, all)) throw std::runtime_error("cannot read the file");
        });

        // Loading the large asset.
        double load_seconds = best_seconds(5, [&] {
            auto bundle = engine::Bundle::open(large_path);
            auto asset = bundle ? bundle->load_asset<engine::TextResource>("large") : nullptr;
            if (!asset || asset->bytes().size() != kLargeAssetSize) throw std::runtime_error("the large asset does not load");
        });
        double decrypt_seconds = openssl_decrypt_seconds(kLargeAssetSize, 5);
        double mib = double(kLargeAssetSize) / (1 << 20);

        std::printf("open, %d assets      : %8.1f us, reads %llu of %llu bytes (%.3f%%)\n", kSmallAssets, open_seconds * 1e6,
                    static_cast<unsigned long long>(read_by_open), static_cast<unsigned long long>(file_size),
                    100.0 * double(read_by_open) / double(file_size));
        std::printf("read the whole file   : %8.1f us (open takes %.3f of it)\n", whole_seconds * 1e6, open_seconds / whole_seconds);
        std::printf("load one 64 MiB asset : %8.1f MiB/s\n", mib / load_seconds);
        std::printf("OpenSSL AES-256-GCM   : %8.1f MiB/s\n", mib / decrypt_seconds);
        std::printf("ratio                 : %8.3f (goal >= 0.5)\n", decrypt_seconds / load_seconds);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-bundle-open: %s\n", error.what());
        std::filesystem::remove_all(folder);
        return 1;
    }
    std::filesystem::remove_all(folder);
    return 0;
}

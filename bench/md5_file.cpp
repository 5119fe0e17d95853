// MD5 of a large file: engine::files::md5_file against a plain OpenSSL loop over the same bytes
// (read(2) in 1 MiB blocks, EVP_DigestUpdate). The file is hashed from the page cache, so the
// figures compare the loops, not the disk. Goal: md5_file reaches 0.9 of the plain loop.
//
//   bench-md5-file [--help]
//   TORVA_MD5_BENCH_FILE=/path/to/big.file bench-md5-file    (hash that file; it is kept)
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/fs/Files.h"

namespace {

constexpr std::size_t kBlock = 1 << 20;
constexpr std::size_t kFileSize = 256u << 20;
constexpr int kRounds = 5;

std::string make_file() {
    std::string path = "/tmp/torva-md5-bench-XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("cannot create a file in /tmp");
    std::vector<std::uint64_t> block(kBlock / sizeof(std::uint64_t));
    std::mt19937_64 random(20240601);
    for (std::size_t written = 0; written < kFileSize; written += kBlock) {
        for (auto& word : block) word = random();
        if (::write(fd, block.data(), kBlock) != static_cast<ssize_t>(kBlock)) {
            ::close(fd);
            ::unlink(path.c_str());
            throw std::runtime_error("cannot write " + path);
        }
    }
    ::close(fd);
    return path;
}

std::vector<std::uint8_t> plain_openssl_md5(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    std::vector<unsigned char> buffer(kBlock);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0) break;
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got));
    }
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest.data(), &length);
    EVP_MD_CTX_free(context);
    ::close(fd);
    digest.resize(length);
    return digest;
}

template <class Hash>
double seconds_of(Hash hash, std::vector<std::uint8_t>& digest) {
    auto start = std::chrono::steady_clock::now();
    digest = hash();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: bench-md5-file\n\nHashes a 256 MiB file in /tmp (or the file named by TORVA_MD5_BENCH_FILE)\n"
                    "with engine::files::md5_file and with a plain OpenSSL loop, and prints both\n"
                    "throughputs and their ratio (goal: at least 0.9).\n");
        return 0;
    }
    const char* given = std::getenv("TORVA_MD5_BENCH_FILE");
    std::string path;
    try {
        path = given && *given ? std::string(given) : make_file();
        double megabytes = static_cast<double>(engine::files::file_size(path)) / (1 << 20);

        std::vector<std::uint8_t> engine_digest, plain_digest;
        plain_openssl_md5(path);  // warm the page cache
        double best_engine = 1e9, best_plain = 1e9;
        // Interleaved rounds, so both loops see the same machine state; the best round counts.
        for (int round = 0; round < kRounds; ++round) {
            best_plain = std::min(best_plain, seconds_of([&] { return plain_openssl_md5(path); }, plain_digest));
            best_engine =
                std::min(best_engine, seconds_of([&] { return engine::files::md5_file(path); }, engine_digest));
        }
        if (engine_digest != plain_digest) throw std::runtime_error("the two digests differ");

        double engine_rate = megabytes / best_engine, plain_rate = megabytes / best_plain;
        std::printf("file: %.0f MiB, digest %s, best of %d rounds\n", megabytes,
                    engine::files::to_hex_lower(engine_digest).c_str(), kRounds);
        std::printf("engine::files::md5_file : %8.1f MiB/s\n", engine_rate);
        std::printf("plain OpenSSL loop      : %8.1f MiB/s\n", plain_rate);
        std::printf("ratio                   : %8.3f (goal >= 0.9)\n", engine_rate / plain_rate);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-md5-file: %s\n", error.what());
        if (!given && !path.empty()) ::unlink(path.c_str());
        return 1;
    }
    if (!given) ::unlink(path.c_str());
    return 0;
}

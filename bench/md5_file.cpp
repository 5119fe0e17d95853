// MD5 of a large file as whole processes: this program's --digest mode (engine::files::md5_file,
// the same code the client runs) against `openssl dgst -md5` over the same file, in turns. The
// file is hashed from the page cache, so the figures compare the programs, not the disk.
// Goal: ours at least as fast as openssl (speed ratio >= 1.00).
//
//   bench-md5-file [--help]
//   bench-md5-file --digest FILE                       (print FILE's MD5, as openssl would)
//   TORVA_MD5_BENCH_FILE=/path/to/big.file bench-md5-file    (hash that file; it is kept)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/support/Processes.h"
#include "bench/support/Verdict.h"
#include "engine/fs/Files.h"

namespace {

constexpr std::size_t kFileSize = 256u << 20;
constexpr int kRounds = 7;
constexpr double kGoal = 1.0;

std::string make_file() {
    std::string path = "/tmp/torva-md5-bench-XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("cannot create a file in /tmp");
    constexpr std::size_t kBlock = 1 << 20;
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

// The first 32 hexadecimal digits of what a program printed.
std::string digest_printed_by(const std::vector<std::string>& argv, const std::string& out) {
    if (bench::run_process(argv, out).exit_status != 0) throw std::runtime_error(argv[0] + " failed");
    std::string text;
    std::getline(std::ifstream(out), text);
    auto at = text.find_last_of(' ');
    text = at == std::string::npos ? text : text.substr(at + 1);
    return text.substr(0, 32);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--digest") == 0) {
        try {
            std::printf("%s\n", engine::files::md5_file_hex(argv[2]).c_str());
            return 0;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "bench-md5-file: %s\n", error.what());
            return 1;
        }
    }
    if (argc > 1) {
        std::printf(
            "usage: bench-md5-file [--digest FILE]\n\nHashes a 256 MiB file in /tmp (or the file named by "
            "TORVA_MD5_BENCH_FILE) with\nthis program's --digest mode and with `openssl dgst -md5`, as "
            "whole processes in\nturns, and prints the speed ratio (goal: at least 1.00).\n");
        return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    const char* given = std::getenv("TORVA_MD5_BENCH_FILE");
    std::string path;
    int status = 0;
    try {
        path = given && *given ? std::string(given) : make_file();
        const std::vector<std::string> ours = {bench::self_path(), "--digest", path};
        const std::vector<std::string> openssl = {"openssl", "dgst", "-md5", path};
        const std::string out = path + ".digest";
        std::string our_digest = digest_printed_by(ours, out);  // also warms the page cache
        std::string their_digest = digest_printed_by(openssl, out);
        ::unlink(out.c_str());
        if (our_digest != their_digest) throw std::runtime_error("the two digests differ");

        auto runs = bench::compare_processes(ours, openssl, kRounds);
        double mib = static_cast<double>(engine::files::file_size(path)) / (1 << 20);
        std::printf("file: %.0f MiB, digest %s, %d pairs of whole processes\n", mib, our_digest.c_str(), kRounds);
        std::printf("ours                : median %.3f s (%.0f MiB/s), peak %ld KiB\n", runs.ours_seconds.median,
                    mib / runs.ours_seconds.median, runs.ours_peak_kib);
        std::printf("openssl dgst -md5   : median %.3f s (%.0f MiB/s), peak %ld KiB\n", runs.reference_seconds.median,
                    mib / runs.reference_seconds.median, runs.reference_peak_kib);
        bench::verdict(bench::format("MD5 of a %.0f MiB file", mib),
                       bench::format("%.2fx the speed of openssl dgst -md5 (pairs %.2f-%.2f)", runs.speed.median,
                                     runs.speed.min, runs.speed.max),
                       bench::format(">= %.2fx", kGoal), runs.speed.median >= kGoal);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-md5-file: %s\n", error.what());
        status = 1;
    }
    if (!given && !path.empty()) ::unlink(path.c_str());
    return status;
}

// example-secrets: the per-deployment secrets of the example deployment, made once into the
// build tree (never into the sources). Each file is written only when it is missing, readable
// by its owner only, and its content is never printed.
//   bundle.key       the bundle key: 16 letters and digits
//   request.salt     the request-signature salt: six lower-case letters (the settings put a
//                    space in front)
//   host-cipher.key  the desktop host's AES-256 key: 64 hexadecimal digits
//   host-ngister.secret  the desktop host's request-signing secret: 32 letters and digits
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

namespace {

// Uniform characters of `alphabet` from the system's random source (rejection sampling).
std::string random_text(std::string_view alphabet, std::size_t length) {
    const unsigned limit = 256 - 256 % alphabet.size();
    std::string out;
    while (out.size() < length) {
        unsigned char bytes[64];
        if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the random source failed");
        for (unsigned char byte : bytes)
            if (byte < limit && out.size() < length) out.push_back(alphabet[byte % alphabet.size()]);
    }
    return out;
}

bool write_private(const std::filesystem::path& file, const std::string& text) {
    const std::string temporary = file.string() + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string line = text + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temporary.c_str(), file.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "--out") {
        std::fprintf(stderr, "usage: example-secrets --out DIR\n");
        return 2;
    }
    const std::filesystem::path folder = argv[2];
    try {
        std::filesystem::create_directories(folder);
        struct Secret {
            const char* file;
            std::string_view alphabet;
            std::size_t length;
        };
        const Secret secrets[] = {
            {"bundle.key", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 16},
            {"request.salt", "abcdefghijklmnopqrstuvwxyz", 6},
            {"host-cipher.key", "0123456789abcdef", 64},
            {"host-ngister.secret", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 32},
        };
        for (const auto& secret : secrets) {
            const auto file = folder / secret.file;
            if (std::filesystem::exists(file)) continue;
            if (!write_private(file, random_text(secret.alphabet, secret.length))) {
                std::fprintf(stderr, "example-secrets: cannot write %s\n", file.c_str());
                return 1;
            }
            std::printf("example-secrets: made %s\n", file.c_str());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "example-secrets: %s\n", error.what());
        return 1;
    }
    return 0;
}

#pragma once
// SHA-256 digests: of bytes in memory, of a file streamed in large blocks, and over bytes given
// in pieces (a download checked as it arrives). Errors throw IoError naming the path.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine::files {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256_bytes(const void* data, std::size_t size);
inline Sha256Digest sha256_text(std::string_view text) { return sha256_bytes(text.data(), text.size()); }
Sha256Digest sha256_file(const std::string& path);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(const Sha256Digest& digest);

class Sha256Stream {
public:
    Sha256Stream();  // IoError when OpenSSL cannot give a context
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(const void* data, std::size_t size);
    // The digest of what was given since the start or the last reset; reset before reuse.
    Sha256Digest finish();
    void reset();

private:
    void* m_context;
};

}  // namespace engine::files

// Loading a signed code module of about 1.35 MB from memory (signature and payload digest
// checked, memory file, loader) against a plain dlopen of the same library from its file, the
// loader's own cost and so the limit. Goal: at most 2 ms more per load (median of many rounds).
// Needs the padded module that tests/hot/CMakeLists.txt builds (lib/libhot_bench_padded.so).
//   bench-hot-load [--rounds N]
#include <dlfcn.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/Processes.h"
#include "bench/support/Verdict.h"
#include "engine/fs/Files.h"
#include "engine/hot/HotRuntime.h"
#include "engine/hot/MemoryLibrary.h"
#include "engine/hot/ModuleContext.h"
#include "engine/hot/ModuleEnvelope.h"

namespace {

const std::string kModulePath = std::string(TORVA_BINARY_DIR) + "/lib/libhot_bench_padded.so";
constexpr double kGoalExtraMs = 2.0;

struct SignedModule {
    std::vector<std::uint8_t> library;
    std::vector<std::uint8_t> envelope;
    std::string public_hex;
};

// A throw-away key made for this run; the private half never leaves memory.
SignedModule make_signed_module() {
    SignedModule out;
    out.library = engine::files::read_bytes(kModulePath);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &key) != 1)
        throw std::runtime_error("cannot make a key");
    EVP_PKEY_CTX_free(context);
    auto sign = [key](std::span<const std::uint8_t> message) {
        std::array<std::uint8_t, engine::kSignatureSize> signature{};
        std::size_t size = signature.size();
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) != 1 ||
            EVP_DigestSign(md, signature.data(), &size, message.data(), message.size()) != 1)
            throw std::runtime_error("cannot sign");
        EVP_MD_CTX_free(md);
        return signature;
    };
    out.envelope = engine::make_envelope({engine::ModuleKind::Game, "padded.dll", "1.0.0"}, out.library, sign);
    unsigned char raw[engine::kPublicKeySize];
    std::size_t raw_size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &raw_size);
    out.public_hex = engine::files::to_hex_lower(std::vector<std::uint8_t>(raw, raw + raw_size));
    EVP_PKEY_free(key);
    return out;
}

const SignedModule& module() {
    static const SignedModule signed_module = make_signed_module();
    return signed_module;
}

void keep(const void* pointer) { asm volatile("" : : "g"(pointer) : "memory"); }

// Each round loads and finds the registration function; the unloading after it is not timed, on
// either side (a running client never unloads a module).
using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double plain_load() {
    auto start = Clock::now();
    void* handle = dlopen(kModulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(dlerror());
    keep(dlsym(handle, engine::kModuleRegisterSymbol));
    double ms = ms_since(start);
    dlclose(handle);
    return ms;
}

double verify_only() {
    auto start = Clock::now();
    auto opened = engine::open_envelope(module().envelope, module().public_hex);
    if (!opened.ok()) throw std::runtime_error(opened.reason);
    return ms_since(start);
}

// What HotRuntime::load_module does before the module registers.
double verified_memory_load() {
    auto start = Clock::now();
    auto head = engine::open_envelope_head(module().envelope, module().public_hex);
    if (!head.ok()) throw std::runtime_error(head.reason);
    auto library = engine::load_signed_library(head, head.header.name);
    keep(library.symbol(engine::kModuleRegisterSymbol));
    double ms = ms_since(start);
    library.close();
    return ms;
}

// Rounds of the three kinds in turns, so a drift of the machine's speed hits all alike.
struct Medians {
    double plain = 0, verify = 0, signed_load = 0;
};

Medians measure(int rounds) {
    std::vector<double> plain, verify, signed_load;
    for (int i = -10; i < rounds; ++i) {  // ten warm-up rounds
        double a = plain_load(), b = verify_only(), c = verified_memory_load();
        if (i < 0) continue;
        plain.push_back(a);
        verify.push_back(b);
        signed_load.push_back(c);
    }
    return {bench::spread_of(plain).median, bench::spread_of(verify).median, bench::spread_of(signed_load).median};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 300;
    if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) {
        rounds = std::max(1, std::atoi(argv[2]));
    } else if (argc > 1) {
        std::printf(
            "usage: bench-hot-load [--rounds N]\n\nLoads a signed %s from memory N times (default 300) and\n"
            "compares the median with a plain dlopen of the file (goal: at most 2 ms more).\n",
            kModulePath.c_str());
        return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    if (!engine::files::exists(kModulePath)) {
        std::fprintf(stderr, "bench-hot-load: %s is missing; build the hot_bench_padded target\n", kModulePath.c_str());
        return 1;
    }
    try {
        const double mb = double(module().library.size()) / 1e6;
        auto medians = measure(rounds);
        std::printf("module: %s, %.2f MB (envelope %zu bytes), median of %d rounds\n", kModulePath.c_str(), mb,
                    module().envelope.size(), rounds);
        std::printf("plain dlopen of the file     : %7.3f ms\n", medians.plain);
        std::printf("signature and digest check   : %7.3f ms\n", medians.verify);
        std::printf("signed load from memory      : %7.3f ms\n", medians.signed_load);
        const double extra = medians.signed_load - medians.plain;
        bench::verdict(bench::format("signed load of a %.2f MB module", mb),
                       bench::format("%.2f ms over plain dlopen (%.2f ms against %.2f ms)", extra, medians.signed_load,
                                     medians.plain),
                       bench::format("<= %.1f ms over", kGoalExtraMs), extra <= kGoalExtraMs);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-hot-load: %s\n", error.what());
        return 1;
    }
    return 0;
}

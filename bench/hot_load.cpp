// Loading a signed 1.3 MB code module from memory (signature check, memory file, loader) against
// a plain dlopen of the same library from its file. Goal: at most 3 ms more per load.
// Needs the padded module that tests/hot/CMakeLists.txt builds (lib/libhot_bench_padded.so).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/fs/Files.h"
#include "engine/hot/MemoryLibrary.h"
#include "engine/hot/ModuleContext.h"
#include "engine/hot/ModuleEnvelope.h"

namespace {

const std::string kModulePath = std::string(TORVA_BINARY_DIR) + "/lib/libhot_bench_padded.so";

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
    out.envelope = engine::envelope_signed_part({engine::ModuleKind::Game, "padded.dll", "1.0.0"}, out.library);
    unsigned char signature[engine::kSignatureSize];
    std::size_t signature_size = sizeof signature;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(md, signature, &signature_size, out.envelope.data(), out.envelope.size()) != 1)
        throw std::runtime_error("cannot sign");
    EVP_MD_CTX_free(md);
    out.envelope.insert(out.envelope.end(), signature, signature + signature_size);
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

void plain_load() {
    void* handle = dlopen(kModulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(dlerror());
    benchmark::DoNotOptimize(dlsym(handle, engine::kModuleRegisterSymbol));
    dlclose(handle);
}

void verified_memory_load() {
    auto opened = engine::open_envelope(module().envelope, module().public_hex);
    if (!opened.ok()) throw std::runtime_error(opened.reason);
    auto library = engine::MemoryLibrary::load(opened.payload, opened.header.name);
    benchmark::DoNotOptimize(library.symbol(engine::kModuleRegisterSymbol));
    library.close();
}

void verify_only() {
    auto opened = engine::open_envelope(module().envelope, module().public_hex);
    benchmark::DoNotOptimize(opened.check);
}

void BM_PlainDlopenFromFile(benchmark::State& state) {
    for (auto _ : state) plain_load();
}
void BM_SignatureCheckOnly(benchmark::State& state) {
    for (auto _ : state) verify_only();
}
void BM_SignedMemoryLoad(benchmark::State& state) {
    for (auto _ : state) verified_memory_load();
}
BENCHMARK(BM_PlainDlopenFromFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignatureCheckOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignedMemoryLoad)->Unit(benchmark::kMicrosecond);

double median_ms(void (*round)(), int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        round();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (!engine::files::exists(kModulePath)) {
        std::fprintf(stderr, "bench-hot-load: %s is missing; build the hot_bench_padded target\n",
                     kModulePath.c_str());
        return 1;
    }
    std::printf("module: %s, %zu bytes (envelope %zu bytes)\n", kModulePath.c_str(), module().library.size(),
                module().envelope.size());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    constexpr int kRounds = 300;
    double plain = median_ms(plain_load, kRounds);
    double signed_load = median_ms(verified_memory_load, kRounds);
    std::printf("median of %d rounds: plain dlopen %.3f ms, signed memory load %.3f ms, extra %.3f ms (goal <= 3 ms)\n",
                kRounds, plain, signed_load, signed_load - plain);
    return 0;
}

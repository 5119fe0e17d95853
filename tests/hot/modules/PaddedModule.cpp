// A game module of about 1.35 MB for the load benchmark: the initialised table below is stored in
// the file, so the loader maps and the signature covers all of it.
#include <cstddef>

#include "engine/hot/ModuleContext.h"

namespace {
constexpr std::size_t kPadding = 1300 * 1024;
}

extern "C" __attribute__((visibility("default"))) const unsigned char torva_bench_padding[kPadding] = {1, 2, 3};

TORVA_MODULE_REGISTER(context) { (void)context; }

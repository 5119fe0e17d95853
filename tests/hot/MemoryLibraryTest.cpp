#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "HotModules.h"
#include "engine/hot/MemoryLibrary.h"

using namespace hot_test;

TEST(MemoryLibrary, LoadsFromASealedMemoryFileAndUnloads) {
    auto library = engine::MemoryLibrary::load(metadata_library(), "probe.dll");
    ASSERT_TRUE(library.loaded());
    auto* tag = static_cast<const char*>(library.symbol("torva_test_metadata_tag"));
    ASSERT_NE(tag, nullptr);
    EXPECT_STREQ(tag, "test metadata");

    // The image exists only in memory, and can no longer be changed.
    ASSERT_EQ(library.path().rfind("/proc/self/fd/", 0), 0u);
    int fd = std::stoi(library.path().substr(std::strlen("/proc/self/fd/")));
    EXPECT_EQ(std::filesystem::read_symlink(library.path()).string(), "/memfd:torva-module:probe.dll (deleted)");
    int seals = fcntl(fd, F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL),
              F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    EXPECT_LT(::write(fd, "x", 1), 0);
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    EXPECT_EQ(memory_module_mappings("probe.dll") > 0, true);
    library.close();
    EXPECT_FALSE(library.loaded());
    EXPECT_EQ(memory_module_mappings("probe.dll"), 0);
}

TEST(MemoryLibrary, BytesThatAreNoLibraryFailWithTheLoadersReason) {
    Bytes not_a_library(4096, 0x5a);
    try {
        engine::MemoryLibrary::load(not_a_library, "junk.dll");
        FAIL() << "loaded";
    } catch (const engine::MemoryLibraryError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot load module junk.dll: "), std::string::npos) << error.what();
    }
    EXPECT_EQ(memory_module_mappings("junk.dll"), 0);
}

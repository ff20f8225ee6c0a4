// Small helpers of the file service tests: a private folder, whole-file
// reads and writes, and RIFF bytes (from tests/support/wave_bytes.h) as
// strings.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/mmio/mmio.h"
#include "platform/mmio/mmio_test.h"
#include "tests/support/wave_bytes.h"

namespace mmiotest {

// The RIFF bytes come from the shared builders, as strings here.
inline std::string Text(const std::vector<BYTE>& b) { return std::string(b.begin(), b.end()); }
inline std::vector<BYTE> Bytes(const std::string& s) {
    return std::vector<BYTE>(s.begin(), s.end());
}

inline std::uint32_t ReadLE32(const std::string& s, std::size_t at) {
    return GetLE(Bytes(s.substr(at, 4)), 0, 4);
}

// A chunk as a file holds it: header, body, pad byte after an odd body.
inline std::string Chunk(const std::string& id, const std::string& body) {
    return Text(ChunkBytes({id, Bytes(body)}));
}
// A chunk whose size field says `size`, whatever it holds.
inline std::string LyingChunk(const std::string& id, std::uint32_t size, const std::string& body) {
    return Text(ChunkBytes({id, Bytes(body), size, false}));
}
inline std::string Riff(const std::string& type, const std::string& body) {
    return Chunk("RIFF", type + body);
}
inline std::string List(const std::string& type, const std::string& body) {
    return Chunk("LIST", type + body);
}

inline FOURCC Id(const char* s) { return mmioFOURCC(s[0], s[1], s[2], s[3]); }

inline int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Each test gets its own folder; it checks on the way out that every file
// and descriptor it opened is closed and that no failure stays armed.
class MmioTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velmora-mmio-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        openBefore_ = MmioFaults::OpenFiles();
        fdsBefore_ = OpenDescriptors();
    }
    void TearDown() override {
        MmioFaults::FailNth(0);
        EXPECT_EQ(MmioFaults::OpenFiles(), openBefore_) << "a file was left open";
        EXPECT_EQ(OpenDescriptors(), fdsBefore_) << "a descriptor leaked";
        std::error_code ignored;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string Put(const std::string& name, const std::string& bytes) const {
        std::ofstream(Path(name), std::ios::binary) << bytes;
        return Path(name);
    }
    static std::string Get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir_;
    int openBefore_ = 0;
    int fdsBefore_ = 0;
};

}  // namespace mmiotest

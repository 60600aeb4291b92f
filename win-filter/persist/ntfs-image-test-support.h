#pragma once
// For tests: a small NTFS volume image made by the system's mkntfs, with a log-file restart page in place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// A fresh NTFS image made by the system's mkntfs, read into memory once per test binary.
inline const std::vector<uint8_t>& NtfsImage() {
    static const std::vector<uint8_t> image = [] {
        auto path = std::filesystem::temp_directory_path() / ("oc-ntfs-" + std::to_string(getpid()) + ".img");
        std::filesystem::remove(path);
        { std::ofstream(path, std::ios::binary).put('\0'); }
        std::filesystem::resize_file(path, 16 << 20);
        std::string command = "mkntfs -F -Q -q " + path.string() + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        // The log file's first cluster, as the file-system tools report it.
        uint64_t lcn = 0;
        std::string list = "ntfsinfo -f -i 2 -v " + path.string() + " 2>/dev/null";
        if (FILE* pipe = popen(list.c_str(), "r")) {
            char line[256];
            bool next = false;
            while (fgets(line, sizeof(line), pipe) != nullptr) {
                unsigned long long vcn = 0;
                unsigned long long cluster = 0;
                if (next && sscanf(line, " 0x%llx 0x%llx", &vcn, &cluster) == 2 && vcn == 0) {
                    lcn = cluster;
                }
                next = next || strstr(line, "Runlist") != nullptr;
            }
            pclose(pipe);
        }
        EXPECT_NE(lcn, 0u) << "log file located";
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::remove(path);
        // A fresh format leaves the log file blank; a first mount writes a restart page like this one.
        if (lcn != 0 && (lcn + 1) * 4096 <= bytes.size()) {
            uint8_t* page = bytes.data() + lcn * 4096;
            memset(page, 0, 4096);
            memcpy(page, "RSTR", 4);
            const uint16_t usa = 0x1E, count = 9, restart = 0x30, check = 0x0007;
            memcpy(page + 4, &usa, 2);
            memcpy(page + 6, &count, 2);
            memcpy(page + 0x18, &restart, 2);
            page[0x1A] = 1;  // minor version
            page[0x1C] = 2;  // major version
            const uint64_t lsn = 0x0000000102030405ull;
            memcpy(page + restart, &lsn, 8);
            memcpy(page + usa, &check, 2);
            for (uint16_t i = 1; i < count; ++i) {
                uint16_t original = static_cast<uint16_t>(0xA000 + i);
                memcpy(page + usa + 2 * i, &original, 2);
                memcpy(page + i * 512 - 2, &check, 2);
            }
        }
        return bytes;
    }();
    return image;
}

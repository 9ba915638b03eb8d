// Shared set-up of the archive reader's tests: a private directory, the archive written into
// it, and an extraction directory made the host's current directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/archive_errors.h"
#include "archive/tl_archive.h"
#include "host/crt.h"
#include "host/os2.h"
#include "host/services.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/host_kit.h"

namespace archive_test {

using fixtures::Bytes;
using fixtures::RawArchive;
using fixtures::RawPack;

// Every regular file below `root`, by its path relative to it ('/' between names).
inline std::map<std::string, Bytes> treeOf(const std::string& root) {
    std::map<std::string, Bytes> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file()) {
            files[std::filesystem::relative(it->path(), root).generic_string()] =
                fixtures::readFile(it->path().string());
        }
    }
    return files;
}

// One member as an extraction reported it.
struct Reported {
    std::string name;    // of its FileHeader
    std::string target;  // "" when the name was refused
    MemberEnd end;
    int error;
    uint64_t written;
};

// Records what extractPack reports; stops it once `stopAfter` more questions were answered
// (-1: never).
class RecordedMembers : public ExtractObserver {
  public:
    bool keepGoing() override {
        ++asked;
        return stopAfter < 0 || stopAfter-- > 0;
    }
    void member(const MemberReport& report) override {
        members.push_back({report.header->name, report.target != nullptr ? report.target : "",
                           report.end, report.error, report.written});
    }

    long stopAfter = -1;
    long asked = 0;
    std::vector<Reported> members;
};

class ArchiveCase : public ::testing::Test {
  protected:
    // Native paths serve as OS/2 paths on the default drive map (C: = /); no trace.
    void SetUp() override {
        ::setenv("OS2_DRIVE_C", "/", 1);
        ::unsetenv("OS2_TRACE");
        testsupport::HostHooks::reloadDriveMap();
    }

    // The archive goes to <dir>/archive.tvx; extraction writes into <dir>/out/deep, so
    // that a file escaping by one or two levels shows up in the directory as well.
    std::string putArchive(const Bytes& bytes) {
        std::string path = dir / "archive.tvx";
        EXPECT_TRUE(fixtures::writeFile(path, bytes));
        return path;
    }
    std::string putArchive(RawArchive& raw) {
        raw.finalize();
        return putArchive(raw.build());
    }

    // Makes the extraction directory (with a subdirectory "sub") the current directory.
    std::string enterOutput() {
        std::string out = dir / "out/deep";
        std::filesystem::create_directories(out + "/sub");
        EXPECT_EQ(DosSetCurrentDir(out.c_str()), NO_ERROR);
        return out;
    }

    // Opens `raw` as built and extracts `pack` into the output directory; both codes.
    std::pair<uint32_t, uint32_t> openAndExtract(RawArchive& raw, int16_t pack,
                                                 ExtractObserver* observer = nullptr) {
        std::string path = putArchive(raw);
        enterOutput();
        TLArchive archive;
        uint32_t opened = archive.open(path.c_str());
        uint32_t extracted = opened == 0 ? archive.extractPack(pack, observer) : opened;
        return {opened, extracted};
    }

    // Files written by extraction (the output directory's tree).
    std::map<std::string, Bytes> extracted() const { return treeOf(dir / "out/deep"); }
    // Every file of the test's directory outside the output directory but the archive.
    std::map<std::string, Bytes> strays() const {
        auto all = treeOf(dir.path());
        std::map<std::string, Bytes> others;
        for (auto& [name, bytes] : all) {
            if (name != "archive.tvx" && name.rfind("out/deep/", 0) != 0) {
                others[name] = bytes;
            }
        }
        return others;
    }

    fixtures::TempDir dir;
};

}  // namespace archive_test

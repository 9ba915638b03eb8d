// What the end-to-end tests expect of a run of the stub: its messages, word for word, the
// one message box, and where a copy was started from.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/scenario.h"

namespace e2e {

// Every name below `dir`, relative to it and sorted: what a run left there.
inline std::vector<std::string> everythingIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        names.push_back(it->path().lexically_relative(dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline const std::string HOME_LINE =
    std::string("The latest Tolvex can be obtained from ") + TOLVEX_HOME_PAGE + " ";

inline std::string messageA(const std::string& dir) {
    return "The Tolvex OS2.INI entry points to the directory \"" + dir +
           "\", but that directory is invalid. To avoid further problems, the Tolvex OS2.INI "
           "entry has been deleted. If you did have an existing TOLVEX.EXE in that directory, "
           "you can run that executable to re-register it as the active Tolvex installation. "
           "Otherwise you should install a fresh Tolvex. " +
           HOME_LINE;
}

inline std::string messageB(const std::string& dir, const std::string& version) {
    return "The Tolvex that is currently installed on your system is too old to support this "
           "archive. Your version in \"" +
           dir + "\" is " + version +
           "., but self-installing executables require at least Tolvex version 0.9.14 to "
           "install. " +
           HOME_LINE;
}

inline const std::string MESSAGE_C =
    "To install this archive, you need to install Tolvex 0.9.14 or higher first. " + HOME_LINE;

inline std::string messageD(unsigned code) {
    return "An unhandled error occurred in the self-extracting archive. The following error "
           "was reported: " +
           std::to_string(code);
}

// The one message box of a run, checked in full; the exit status is its result.
inline void expectMessage(const RunResult& run, const std::string& text) {
    std::vector<json> boxes = run.events("messagebox");
    ASSERT_EQ(boxes.size(), 1U);
    EXPECT_EQ(boxes[0]["text"], text);
    EXPECT_EQ(boxes[0]["title"], "Tolvex: Error");
    EXPECT_EQ(boxes[0]["style"], 0x4040);
    EXPECT_EQ(boxes[0]["id"], 1);
    EXPECT_EQ(run.status, boxes[0]["result"].get<int>());
    EXPECT_EQ(run.status, 1);  // MBID_OK
}

inline void expectNoMessage(const RunResult& run) {
    EXPECT_TRUE(run.events("messagebox").empty()) << run.events("messagebox")[0].dump();
    EXPECT_EQ(run.status, 0);
}

inline const InstallerCopy OWN_COPY = {"1.0.13", "own archive"};

// The run directory a copy was started from: TVX, 16 hexadecimal digits, .RUN in the
// temporary directory `tmp` (OS/2 form), which the program path of its session names.
inline std::string runDirectoryOf(const json& session, const std::string& tmp) {
    std::string program = session.value("program", "");
    const std::string tail = "\\TOLVEX.EXE";
    EXPECT_TRUE(program.ends_with(tail)) << program;
    std::string dir = program.substr(0, program.size() - tail.size());
    EXPECT_TRUE(dir.starts_with(tmp + "\\TVX")) << dir;
    EXPECT_TRUE(dir.ends_with(".RUN")) << dir;
    EXPECT_EQ(dir.size(), tmp.size() + 24) << dir;
    return dir;
}

// Waits up to a minute for a file to appear.
inline bool waitForFile(const fs::path& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(path);
}

}  // namespace e2e

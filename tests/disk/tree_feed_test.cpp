// The walk of a directory tree for a pack: its order, what it leaves out or refuses, and the
// writer taking its files one at a time.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_tools/archive_check.h"
#include "disk/tree_feed.h"
#include "tests/archive/archive_cases.h"

namespace archive_test {
namespace {

namespace fs = std::filesystem;

// A finding copied out of a report into strings of its own, so that it can be compared after the
// feed and its walk are gone.
struct Seen {
    TreeFeed::Finding finding;
    std::string native;  // relative to the root
    // The second path of a clash, relative to the root like `native`; the cases below without a
    // clash expect it empty.
    std::string other;
};

struct Walk {
    std::vector<std::string> names;  // yielded, in order
    std::vector<Seen> findings;
    size_t errors = 0;
};

// Everything the feed yields and reports for `root`.
Walk walk(const std::string& root, size_t prefixLength = 0, const std::string& skip = "") {
    // The report callback captures nothing, so the root to strip and the Walk to fill reach it
    // through the feed's void pointer.
    struct Context {
        std::string root;
        Walk* walk;
    };
    Walk result;
    // The root goes in with its slash, so that stripping it from "/t/tree/a/B" leaves "a/B" and
    // not "/a/B". The context is declared before the feed and so outlives it.
    Context context{root + "/", &result};
    TreeFeed feed(
        root.c_str(), METHOD_AUTO, prefixLength,
        [](void* raw, const TreeFeed::Report& report) {
            auto* c = static_cast<Context*>(raw);
            auto relative = [&](const char* path) {
                std::string text = path;
                // rfind from position 0 is a test for a prefix. A path that doesn't begin with the
                // root, an empty `other` included, is kept whole.
                return text.rfind(c->root, 0) == 0 ? text.substr(c->root.size()) : text;
            };
            c->walk->findings.push_back(
                {report.finding, relative(report.native), relative(report.other)});
        },
        &context);
    if (!skip.empty()) {
        // Set before the first next(), so that it holds for the whole walk.
        feed.skipFile(skip.c_str());
    }
    ArchiveFeed::Item item;
    bool more = true;
    while (more) {
        // Nothing asked this feed to stop on errors, so next() has to return 0 even in a tree with
        // findings. `more` becoming false marks the end, and the item is read only while it is
        // true.
        EXPECT_EQ(feed.next(item, more), 0u);
        if (more) {
            result.names.emplace_back(item.name);
            EXPECT_EQ(item.method, METHOD_AUTO);
            EXPECT_TRUE(fs::exists(item.sourcePath)) << item.sourcePath;
        }
    }
    // The counters are read once the walk has ended, when they cover the whole tree.
    result.errors = feed.errors();
    EXPECT_EQ(feed.files(), result.names.size());
    return result;
}

// Makes the missing directories above the file too. A failing ASSERT here returns from this helper
// only; the calling test is marked as failed but runs on.
void put(const std::string& path, const std::string& text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(fixtures::writeFile(path, fixtures::toBytes(text)));
}

using TreeFeedTest = ArchiveCase;

TEST_F(TreeFeedTest, FilesComeSortedByTheirBytesWithinEachDirectoryDepthFirst) {
    std::string root = dir / "tree";
    for (const char* name : {"b", "a/z", "a/B/x", "C", "a.txt", "a/B/c/deep", "_"}) {
        put(root + "/" + name);
    }
    fs::create_symlink(root + "/b", root + "/link");
    Walk w = walk(root);
    const std::vector<std::string> expected = {"C",     "_", "a\\B\\c\\deep", "a\\B\\x", "a\\z",
                                               "a.txt", "b", "link"};
    EXPECT_EQ(w.names, expected);
    EXPECT_TRUE(w.findings.empty());
}

TEST_F(TreeFeedTest, WhatCannotGoInIsReportedAndLeftOut) {
    using F = TreeFeed::Finding;
    // Each case adds its entries to a tree that already holds "keep" and "sub/f". In a clash of
    // two files the one that sorts first stays; a file that clashes with a directory is left out
    // even when it sorts first, as "SUB" does before "sub".
    const struct {
        const char* what;
        std::function<void(const std::string& root)> make;
        // In the order they are reported: the empty "e/e2" is found before "e", which holds
        // nothing else.
        std::vector<Seen> findings;
        std::vector<std::string> names;  // besides "keep"
        // Length to reserve for a prefix. The long name has 250 characters, and 10 more make the
        // 260 that is expected to be refused.
        size_t prefix = 0;
    } cases[] = {
        {"a link to a directory",
         [](const std::string& r) { fs::create_symlink(r + "/sub", r + "/l"); },
         {{F::LINK_TO_DIRECTORY, "l", ""}},
         {"sub\\f"}},
        {"a link to nothing",
         [](const std::string& r) { fs::create_symlink(r + "/none", r + "/l"); },
         {{F::LINK_TO_NOTHING, "l", ""}},
         {"sub\\f"}},
        {"a FIFO",
         [](const std::string& r) { ASSERT_EQ(::mkfifo((r + "/p").c_str(), 0600), 0); },
         {{F::NOT_REGULAR, "p", ""}},
         {"sub\\f"}},
        {"a refused character",
         [](const std::string& r) { put(r + "/a:b"); },
         {{F::BAD_NAME, "a:b", ""}},
         {"sub\\f"}},
        {"a backslash",
         [](const std::string& r) { put(r + "/a\\b"); },
         {{F::BAD_NAME, "a\\b", ""}},
         {"sub\\f"}},
        {"a directory without files",
         [](const std::string& r) { fs::create_directories(r + "/e/e2"); },
         {{F::EMPTY_DIRECTORY, "e/e2", ""}, {F::EMPTY_DIRECTORY, "e", ""}},
         {"sub\\f"}},
        {"a name too long with the prefix",
         [](const std::string& r) { put(r + "/" + std::string(250, 'n')); },
         {{F::NAME_TOO_LONG, std::string(250, 'n'), ""}},
         {"sub\\f"},
         10},
        {"files differing in case",
         [](const std::string& r) {
             // 'E' (0x45) sorts before 'e' (0x65), so README is met first and stays, whichever of
             // the two is created first.
             put(r + "/README");
             put(r + "/Readme");
         },
         {{F::CASE_CLASH, "Readme", "README"}},
         {"README", "sub\\f"}},
        {"a file and a directory differing in case",
         [](const std::string& r) { put(r + "/SUB"); },
         {{F::CASE_CLASH_DIRECTORY, "SUB", "sub/f"}},
         {"sub\\f"}},
        {"files in directories differing in case",
         [](const std::string& r) { put(r + "/Sub/F"); },
         {{F::CASE_CLASH, "sub/f", "Sub/F"}},
         {"Sub\\F"}},
        {"directories differing in case, their files not",
         [](const std::string& r) { put(r + "/Sub/g"); },
         {},
         {"Sub\\g", "sub\\f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so that no entry of one case can clash with those of the
        // next.
        fixtures::TempDir tree;
        std::string root = tree.path();
        put(root + "/keep");
        put(root + "/sub/f");
        c.make(root);
        Walk w = walk(root, c.prefix);
        std::vector<std::string> names = c.names;
        names.push_back("keep");
        // Both lists are sorted because only the set of names matters here; the order of the walk
        // has its own test above.
        std::sort(names.begin(), names.end());
        std::vector<std::string> got = w.names;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, names);
        std::string seen;
        for (const Seen& f : w.findings) {
            seen +=
                std::to_string(static_cast<int>(f.finding)) + " " + f.native + " " + f.other + "; ";
        }
        // An ASSERT, since the loop below indexes both lists by the same i. `seen` spells out what
        // was reported when the counts differ.
        ASSERT_EQ(w.findings.size(), c.findings.size()) << seen;
        size_t errors = 0;
        for (size_t i = 0; i < c.findings.size(); i++) {
            EXPECT_EQ(w.findings[i].finding, c.findings[i].finding) << i;
            EXPECT_EQ(w.findings[i].native, c.findings[i].native) << i;
            EXPECT_EQ(w.findings[i].other, c.findings[i].other) << i;
            // Not every finding has to be an error: isError decides, and the feed's own count must
            // agree with it.
            errors += TreeFeed::isError(c.findings[i].finding) ? 1 : 0;
        }
        EXPECT_EQ(w.errors, errors);
    }
}

// The archive being written may lie inside the tree it packs. It must not be yielded, and the walk
// says so with a finding of its own.
TEST_F(TreeFeedTest, TheOutputIsLeftOut) {
    std::string root = dir / "tree";
    put(root + "/a");
    put(root + "/out.tvx");
    Walk w = walk(root, 0, root + "/out.tvx");
    EXPECT_EQ(w.names, std::vector<std::string>{"a"});
    ASSERT_EQ(w.findings.size(), 1u);
    EXPECT_EQ(w.findings[0].finding, TreeFeed::Finding::THE_OUTPUT);
}

TEST_F(TreeFeedTest, AnErrorStopsTheWriteWhenAskedTo) {
    std::string root = dir / "tree";
    put(root + "/a");
    put(root + "/b|c");
    put(root + "/d");
    // Without a callback the refused name can reach the caller only through the writer's message,
    // which is checked below.
    TreeFeed feed(root.c_str(), METHOD_BZIP2, 0, nullptr, nullptr);
    feed.stopOnError(true);
    ArchiveWriter writer;
    // The feed is only handed over here, and adding the pack succeeds; the bad name comes to light
    // in write(), after "a" in the order of the walk.
    ASSERT_EQ(writer.addPack(1, "", &feed), 0u);
    std::string out = dir / "out.tvx";
    EXPECT_EQ(writer.write(out.c_str()), static_cast<uint32_t>(ERROR_INVALID_DATA));
    EXPECT_NE(std::string(writer.message()).find("b|c"), std::string::npos) << writer.message();
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(TreeFeedTest, TheWriterTakesTheTreeOneFileAtATime) {
    std::string root = dir / "tree";
    std::map<std::string, Bytes> files;
    for (int i = 0; i < 300; i++) {
        std::string name = "sub/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
        // The seed is i, so each run packs the same bytes. Every fifth file is 3000 random bytes,
        // the others are text of 31 * i bytes; as i = 0 is a random one, no file is empty.
        files[name] =
            i % 5 == 0 ? fixtures::randomData(3000, static_cast<uint32_t>(i))
                       : fixtures::textData(static_cast<size_t>(i) * 31, static_cast<uint32_t>(i));
        fs::create_directories(fs::path(root + "/" + name).parent_path());
        ASSERT_TRUE(fixtures::writeFile(root + "/" + name, files[name]));
    }
    TreeFeed feed(root.c_str(), METHOD_AUTO, 0, nullptr, nullptr);
    feed.stopOnError(true);
    ArchiveWriter writer;
    ASSERT_EQ(writer.addPack(1, "", &feed), 0u);
    std::string out = dir / "out.tvx";
    ASSERT_EQ(writer.write(out.c_str()), 0u) << writer.message();
    // Each name contains its i, so the map has 300 entries and the feed must have yielded as many.
    EXPECT_EQ(feed.files(), files.size());

    enterOutput();
    TLArchive archive;
    ASSERT_EQ(archive.open(out.c_str()), 0u);
    // i % 7 put the files into d0 to d6; these seven directories are there before extractPack
    // runs.
    for (int d = 0; d < 7; d++) {
        fs::create_directories(dir / ("out/deep/sub/d" + std::to_string(d)));
    }
    ASSERT_EQ(archive.extractPack(1), 0u);
    EXPECT_EQ(extracted(), files);
}

}  // namespace
}  // namespace archive_test

// Extraction of real and damaged bzip2 streams from the shared corpus, each as the first
// member of a pack with a stored file behind it. MANIFEST.tsv gives the size and sha256 of
// what good files hold; LIBBZ2_PROBE.tsv what libbz2 makes of each first stream through
// 24,576-byte buffers.
#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/archive/archive_cases.h"
#include "tests/support/corpus.h"

using testsupport::readTable;

namespace archive_test {
namespace {

using fixtures::RawFile;

const std::string CORPUS = testsupport::corpusPart("bzip2");

std::string sha256(const Bytes& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; i++) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

struct CorpusFile {
    std::map<std::string, std::string> manifest;  // its MANIFEST.tsv row; none: no corpus
    std::map<std::string, std::string> probe;     // its LIBBZ2_PROBE.tsv row
};

// Every file of the manifest; without one, a single case that says the corpus is missing.
std::vector<CorpusFile> corpusFiles() {
    std::map<std::string, std::map<std::string, std::string>> probed;
    for (auto& row : readTable(CORPUS + "/LIBBZ2_PROBE.tsv")) {
        probed[row["path"]] = row;
    }
    std::vector<CorpusFile> files;
    for (auto& row : readTable(CORPUS + "/MANIFEST.tsv")) {
        files.push_back({row, probed[row["path"]]});
    }
    if (files.empty()) {
        files.emplace_back();
    }
    return files;
}

class CorpusTest : public ArchiveCase, public ::testing::WithParamInterface<CorpusFile> {};

TEST_P(CorpusTest, StreamExtractsAsLibbz2DecodesItAndTheNextFileFollows) {
    auto entry = GetParam().manifest;
    auto expect = GetParam().probe;
    if (entry.empty()) {
        CORPUS_MISSING(CORPUS + "/MANIFEST.tsv");
    }
    ASSERT_FALSE(expect.empty()) << "not in LIBBZ2_PROBE.tsv";
    Bytes stream = fixtures::readFile(CORPUS + "/" + entry["path"]);
    ASSERT_EQ(std::to_string(stream.size()), entry["bytes"]);

    const Bytes sentinel = fixtures::toBytes("behind");
    RawArchive raw;
    RawPack& pack = raw.addPack(1);
    RawFile& member = raw.addFile(pack, "member", {}, METHOD_BZIP2);
    member.data = stream;
    // The size the member claims is what libbz2 gives: extraction stops at it.
    member.header.unpackedSize = std::stoi(expect["first_stream_out_bytes"]);
    raw.addFile(pack, "next", sentinel, METHOD_STORED);
    RecordedMembers report;
    ASSERT_EQ(openAndExtract(raw, 1, &report), std::make_pair(0u, 0u));
    // Whole only when the stream came to its end (or there is none: an empty member); a
    // damaged one, or one whose packed bytes ran out first, never is.
    ASSERT_EQ(report.members.size(), 2u);
    bool whole = expect["first_stream_result"] == "BZ_STREAM_END" || stream.empty();
    bool cut = expect["first_stream_result"] == "EOF_BEFORE_STREAM_END";
    EXPECT_EQ(report.members[0].end, whole ? MemberEnd::WHOLE
                                     : cut ? MemberEnd::STREAM_CUT_SHORT
                                           : MemberEnd::DAMAGED)
        << expect["first_stream_result"];
    EXPECT_EQ(report.members[1].end, MemberEnd::WHOLE);
    auto got = extracted();
    ASSERT_EQ(got.count("member"), 1u);
    EXPECT_EQ(got["next"], sentinel);
    // All that libbz2 decodes of the first stream, good or damaged, and nothing more.
    const Bytes& out = got["member"];
    EXPECT_EQ(std::to_string(out.size()), expect["first_stream_out_bytes"])
        << expect["first_stream_result"];
    if (expect["first_stream_result"] == "BZ_STREAM_END" &&
        expect["first_stream_out_bytes"] == entry["decompressed_bytes"]) {
        EXPECT_EQ(sha256(out), entry["sha256"]);
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, ::testing::ValuesIn(corpusFiles()),
                         [](const ::testing::TestParamInfo<CorpusFile>& info) {
                             if (info.param.manifest.empty()) {
                                 return std::string("NoCorpus");
                             }
                             std::string name = info.param.manifest.at("path");
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

}  // namespace
}  // namespace archive_test

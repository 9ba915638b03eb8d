// Extraction of real and damaged bzip2 streams from the shared corpus, each as the first
// member of a pack with a stored file behind it. MANIFEST.tsv gives the size and sha256 of
// what good files hold; LIBBZ2_PROBE.tsv what libbz2 makes of each first stream through
// 24,576-byte buffers.
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/archive/archive_cases.h"

namespace archive_test {
namespace {

const std::string CORPUS = BZIP2_CORPUS;

std::vector<std::map<std::string, std::string>> readTable(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> columns;
    std::vector<std::map<std::string, std::string>> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t')) {
            fields.push_back(field);
        }
        if (columns.empty()) {
            columns = fields;
            continue;
        }
        std::map<std::string, std::string> row;
        for (size_t i = 0; i < columns.size() && i < fields.size(); i++) {
            row[columns[i]] = fields[i];
        }
        rows.push_back(row);
    }
    return rows;
}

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

using CorpusTest = ArchiveCase;

TEST_F(CorpusTest, EveryStreamExtractsAsLibbz2DecodesItAndTheNextFileFollows) {
    auto manifest = readTable(CORPUS + "/MANIFEST.tsv");
    auto probe = readTable(CORPUS + "/LIBBZ2_PROBE.tsv");
    if (manifest.empty() || probe.empty()) {
        GTEST_SKIP() << "no bzip2 corpus at " << CORPUS;
    }
    std::map<std::string, std::map<std::string, std::string>> probed;
    for (auto& row : probe) {
        probed[row["path"]] = row;
    }
    const Bytes sentinel = fixtures::toBytes("behind");
    int good = 0;
    for (auto& entry : manifest) {
        const std::string& name = entry["path"];
        SCOPED_TRACE(name);
        ASSERT_EQ(probed.count(name), 1u);
        auto& expect = probed[name];
        Bytes stream = fixtures::readFile(CORPUS + "/" + name);
        ASSERT_EQ(std::to_string(stream.size()), entry["bytes"]);

        std::filesystem::remove_all(dir / "out");
        RawArchive raw;
        RawPack& pack = raw.addPack(1);
        raw.addFile(pack, "member", {}, METHOD_BZIP2).data = stream;
        raw.addFile(pack, "next", sentinel, METHOD_STORED);
        ASSERT_EQ(openAndExtract(raw, 1), std::make_pair(0u, 0u));
        auto got = extracted();
        ASSERT_EQ(got.count("member"), 1u);
        EXPECT_EQ(got["next"], sentinel);
        const Bytes& out = got["member"];
        EXPECT_EQ(std::to_string(out.size()), expect["first_stream_out_bytes"])
            << expect["first_stream_result"];
        if (expect["first_stream_result"] == "BZ_STREAM_END" &&
            expect["first_stream_out_bytes"] == entry["decompressed_bytes"]) {
            EXPECT_EQ(sha256(out), entry["sha256"]);
            good++;
        }
    }
    EXPECT_GT(good, 50);
}

}  // namespace
}  // namespace archive_test

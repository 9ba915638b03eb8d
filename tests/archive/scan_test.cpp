// The buffered header scan gives what the plain scan, one read per offset, gives.
#include <cstring>
#include <vector>

#include "archive/header_scan.h"
#include "tests/archive/archive_cases.h"
#include "tests/support/header_scan_reference.h"

namespace archive_test {
namespace {

// The position is compared as well, since whoever reads on after the scan depends on where it
// leaves the file.
struct Outcome {
    uint32_t code;
    long offset;
    long position;
    Bytes header;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "code " << o.code << " offset " << o.offset << " position " << o.position;
}

template <class Scan>
Outcome scanFile(const std::string& path, Scan scan) {
    CrtArchiveFile file;
    EXPECT_TRUE(file.open(path.c_str()));
    // The offset and the header start with values that stand out, so a scan that reports success
    // without filling them differs from one that does.
    Outcome o{0, -1, -1, Bytes(ARCHIVE_HEADER_SIZE, 0xEE)};
    file.read(o.header.data(), 100);  // the scan must not depend on the position
    o.code = scan(file, o.header.data(), &o.offset);
    o.position = file.tell();
    if (o.code != 0) {
        o.header.clear();  // undefined on failure
    }
    return o;
}

using ScanTest = ArchiveCase;

TEST_F(ScanTest, BufferedScanAgreesWithOneReadPerOffset) {
    struct Case {
        size_t length;
        std::vector<size_t> magics;  // offsets of the magic, the first wins
    };
    // Offsets around multiples of 16384 put the magic before, across and behind such a boundary:
    // 16380 ends exactly at 16384, 16383 has three bytes beyond it. In 600 bytes a magic at 596
    // just fits, and one at 597 loses its last byte.
    std::vector<Case> cases = {
        {0, {}},
        {1, {}},
        {3, {}},
        {4, {0}},
        {531, {0}},
        {532, {0}},
        {533, {1}},
        {600, {595}},
        {600, {596}},
        {600, {597}},
        {16384, {}},
        {16384, {16380}},
        {16915, {16383}},
        {16916, {16384}},
        {16916, {16383}},
        {40000, {16383, 100}},
        {40000, {32768 - 1}},
        {40000, {32768}},
        {40000, {16384 + 16000}},
        {199999, {}},
        {200000, {199996}},
        {200530, {199999}},
        {200531, {199999}},
        {200532, {200000}},
        {250000, {}},
        {250000, {199999}},
        {250000, {200000, 250000 - 4}},
    };
    // And some chosen by chance.
    uint32_t state = 12345;
    // The fixed seed gives the same cases in each run. The shift drops the low bits, which repeat
    // after short periods in a generator of this kind.
    auto next = [&state]() {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    for (int i = 0; i < 12; i++) {
        size_t length = next() % 60000;
        Case c{length, {}};
        // Zero to two magics. The test of length keeps the remainder below from dividing by zero.
        for (uint32_t m = next() % 3; m > 0 && length > 0; m--) {
            c.magics.push_back(next() % length);
        }
        cases.push_back(c);
    }

    for (const Case& c : cases) {
        Bytes bytes = fixtures::randomData(c.length, static_cast<uint32_t>(c.length));
        // Comparing i + 1 with the size, not i with the size less one, keeps the unsigned
        // arithmetic from wrapping when the file is empty.
        for (size_t i = 0; i + 1 < bytes.size(); i++) {
            if (bytes[i] == 0x77) {
                bytes[i] = 0x78;  // no magic by chance
            }
        }
        for (size_t at : c.magics) {
            for (size_t k = 0; k < 4 && at + k < bytes.size(); k++) {
                bytes[at + k] = ARCHIVE_MAGIC[k];
            }
        }
        std::string path = putArchive(bytes);
        Outcome reference = scanFile(path, fixtures::scanForHeaderPerOffset);
        Outcome buffered = scanFile(path, scanForHeader);
        EXPECT_EQ(buffered, reference) << c.length << " bytes";
        // Agreement alone would also hold if both scans failed, so a complete magic below offset
        // 200000 must be found. The four bytes are enough: the file may end before a whole header.
        if (!c.magics.empty() && c.magics[0] + 4 <= c.length && c.magics[0] < 200000) {
            EXPECT_EQ(reference.code, 0u) << c.length << " bytes";
        }
    }
}

}  // namespace
}  // namespace archive_test

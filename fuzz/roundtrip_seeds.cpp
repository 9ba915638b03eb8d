// Writes the seeds of roundtrip_fuzz into the directory given, in the input's own order of
// choices (roundtrip_fuzz.cpp, readChoices): flags, block size, stubs, script, extended data,
// prefix, then the packs and their files.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "tests/support/archive_fixtures.h"

namespace {

using fixtures::Bytes;

// Flags of the first byte.
constexpr uint8_t WITH_STUB = 1;
constexpr uint8_t WITH_SCRIPT = 2;
constexpr uint8_t WITH_EXT_DATA = 4;
constexpr uint8_t WITH_PREFIX = 8;
constexpr uint8_t WITH_SECOND_STUB = 16;

// Indexes into roundtrip_fuzz's NAMES.
constexpr uint8_t NAME_A = 0;
constexpr uint8_t NAME_B = 1;
constexpr uint8_t NAME_SUB_C = 2;
constexpr uint8_t NAME_D = 3;

// The "how" byte of a file: bit 0 bzip2, the top three bits the repeats of its data less
// one.
constexpr uint8_t STORED = 0;
constexpr uint8_t BZIP2 = 1;

struct Seed {
    Bytes out;

    Seed& byte(uint8_t value) {
        out.push_back(value);
        return *this;
    }
    Seed& word(uint16_t value) {
        return byte(static_cast<uint8_t>(value)).byte(static_cast<uint8_t>(value >> 8));
    }
    Seed& raw(const Bytes& bytes) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // A piece of the input that its size goes in front of.
    Seed& piece(const Bytes& bytes) { return word(static_cast<uint16_t>(bytes.size())).raw(bytes); }
    Seed& file(uint8_t name, uint8_t how, const Bytes& data) {
        return byte(name).byte(how).piece(data);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: roundtrip_seeds DIRECTORY\n");
        return 2;
    }
    std::filesystem::path dir = argv[1];
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    const Bytes text = fixtures::textData(3000, 1);
    const Bytes noise = fixtures::randomData(2000, 2);

    Seed plain;  // one stored file, stand-alone
    plain.byte(0).byte(8).byte(0).word(1).byte(0).file(NAME_A, STORED, fixtures::toBytes("hi"));

    Seed everything;  // stub, a second stub, script, extended data, prefix, three packs
    everything.byte(WITH_STUB | WITH_SCRIPT | WITH_EXT_DATA | WITH_PREFIX | WITH_SECOND_STUB)
        .byte(8)
        .piece(fixtures::toBytes("MZ first stub"))
        .word(99)  // the second stub has one byte more than this
        .raw(Bytes(noise.begin(), noise.begin() + 100))
        .piece(fixtures::toBytes("<head><pack number=30000></head>"))
        .piece(fixtures::toBytes("ext"))
        .byte(1)                     // "sub\"
        .byte(2);                    // three packs
    everything.word(30000).byte(3);  // four files
    everything.file(NAME_A, BZIP2 | 0x20, text)
        .file(NAME_B, STORED, noise)
        .file(NAME_SUB_C, BZIP2, {})
        .file(NAME_D, STORED, {});
    everything.word(2).byte(0).file(NAME_A, STORED, fixtures::toBytes("two"));
    everything.word(30000).byte(0).file(NAME_B, BZIP2, fixtures::toBytes("shadowed"));

    Seed repeated;  // a name twice in one pack; block size 1 and long runs
    repeated.byte(WITH_STUB).byte(0).piece({}).byte(0).word(static_cast<uint16_t>(-5)).byte(1);
    repeated.file(NAME_SUB_C, BZIP2 | 0xE0, text).file(NAME_SUB_C, STORED, noise);

    Seed prefixed;  // a prefix without a separator, and a stub of its own
    prefixed.byte(WITH_STUB | WITH_PREFIX).byte(4).piece(noise).byte(2).byte(0).word(7).byte(1);
    prefixed.file(NAME_SUB_C, BZIP2, noise).file(NAME_D, BZIP2, fixtures::toBytes("d"));

    int failures = 0;
    const std::pair<const char*, const Seed*> seeds[] = {{"plain", &plain},
                                                         {"everything", &everything},
                                                         {"repeated", &repeated},
                                                         {"prefixed", &prefixed}};
    for (const auto& [name, seed] : seeds) {
        if (!fixtures::writeFile((dir / name).string(), seed->out)) {
            std::fprintf(stderr, "roundtrip_seeds: cannot write %s\n", name);
            failures++;
        }
    }
    return failures == 0 ? 0 : 1;
}

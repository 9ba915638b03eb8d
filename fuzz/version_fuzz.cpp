// ReadExeVersion on any bytes: the file is written to a private directory and read back.
// Invariants: the result, version and version text are those that an independent reading of
// the same bytes gives (a version that was read is the one the description holds), the text
// is a string of at most 255 characters, and the file is closed afterwards.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/services.h"
#include "launcher/installer_discovery.h"
#include "launcher/result_codes.h"
#include "tests/support/host_kit.h"

namespace {

// Set once in LLVMFuzzerInitialize and reused for each input. Its parent directory is deleted
// whole at exit, so it must stay directly inside the private directory.
std::string filePath;

// Runs as an exit handler. std::abort skips those, so after a broken invariant the directory and
// the input file in it stay behind.
void removeDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(filePath).parent_path(), ignored);
}

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "version_fuzz: invariant broken: %s\n", what);
        std::abort();
    }
}

// What reading the bytes must give. `hostFailure`: a positioning at 2 GiB or more, which the
// host refuses with a code of its own.
struct Expected {
    APIRET rc = NO_ERROR;
    bool hostFailure = false;
    VersionInfo version{};
    std::string text;
};

// Works on the bytes alone, without the host. Offsets are 64 bits wide, so adding to a 32-bit
// value from the file can't wrap, and a byte behind the end counts as 0.
Expected expectedReading(const uint8_t* data, size_t size) {
    auto at = [&](uint64_t offset) -> uint32_t { return offset < size ? data[offset] : 0; };
    auto le16 = [&](uint64_t o) { return at(o) | at(o + 1) << 8; };
    auto le32 = [&](uint64_t o) { return le16(o) | static_cast<uint32_t>(le16(o + 2)) << 16; };
    Expected e;
    uint64_t header = 0;
    if (at(0) == 'M' && at(1) == 'Z') {
        // A relocation table offset of 0x40 or more marks an MZ header long enough to hold the new
        // header's offset at 0x3C. Without MZ, `header` stays 0 and the LX signature must open the
        // file.
        if (le16(0x18) < 0x40) {
            e.rc = ERROR_INVALID_EXE_SIGNATURE;  // no new header, no format
            return e;
        }
        header = le32(0x3C);
    }
    // DosSetFilePtr takes a signed 32-bit offset, so 0x80000000 and above can't be expressed as a
    // position from the beginning.
    if (header >= 0x80000000U) {
        e.hostFailure = true;
        return e;
    }
    if (at(header) != 'L' || at(header + 1) != 'X') {
        e.rc = ERROR_INVALID_EXE_SIGNATURE;
        return e;
    }
    // The table's offset counts from the start of the file, not from the header. It is also 0 when
    // the file ends before this field.
    uint64_t table = le32(header + 0x88);
    if (table == 0) {
        e.rc = ERROR_INVALID_EXE_SIGNATURE;
        return e;
    }
    if (table >= 0x80000000U) {
        e.hostFailure = true;
        return e;
    }
    // One byte, so the description has at most 255 characters and its text fits the caller's 256
    // with the terminator. A table behind the end of the file gives 0 here too.
    uint32_t length = at(table);
    if (length == 0) {
        e.rc = ERROR_INVALID_DATA;
        return e;
    }
    std::string description;
    for (uint32_t i = 1; i <= length && at(table + i) != 0; i++) {
        description += static_cast<char>(at(table + i));
    }
    size_t mark = description.find("@#");
    if (mark == std::string::npos) {
        return e;
    }
    // Both searches start behind the opening mark: in "@#@" the "#" would otherwise count for both
    // marks. A missing mark or colon is no error; text and version just stay empty.
    size_t end = description.find("#@", mark + 2);
    size_t colon = description.find(':', mark + 2);
    if (end == std::string::npos || colon == std::string::npos) {
        return e;
    }
    // A colon behind the end mark still counts, and the text then runs to the end of the
    // description: "@#Quarnel#@ build:0.9.2 beta" gives "0.9.2 beta", hence 0.9.2, which is too
    // old.
    e.text = colon < end ? description.substr(colon + 1, end - colon - 1)
                         : description.substr(colon + 1);
    size_t first = e.text.find('.');
    size_t second = first == std::string::npos ? first : e.text.find('.', first + 1);
    // With fewer than two stops, as in "1.0", the text is kept, the version stays 0.0.0 and the
    // age check is skipped, so the result is NO_ERROR.
    if (second == std::string::npos) {
        return e;
    }
    // strtol stops at the first character that is no digit, so "13 beta" gives 13 and "beta" gives
    // 0. The casts keep the low 32 bits: "-1" becomes 4294967295.
    auto part = [](const std::string& s) {
        return static_cast<ULONG>(static_cast<unsigned long>(std::strtol(s.c_str(), nullptr, 10)));
    };
    e.version.major = part(e.text.substr(0, first));
    e.version.minor = part(e.text.substr(first + 1, second - first - 1));
    e.version.revision = part(e.text.substr(second + 1));
    // The oldest version accepted is 0.9.14: 0.9.13 fails, 0.10.0 passes. Version and text stay
    // filled in either way.
    if (e.version.major == 0 &&
        (e.version.minor < 9 || (e.version.minor == 9 && e.version.revision < 14))) {
        e.rc = STUBERR_TOO_OLD;
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/version-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("version_fuzz: mkdtemp");
        std::abort();
    }
    // Only now does `pattern` hold the real name, since mkdtemp replaces the X's in place. The
    // handler is registered after filePath was constructed, so it runs before that string is
    // destroyed.
    filePath = pattern + "/TOLVEX.EXE";
    std::atexit(removeDirectory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // "wb" empties the file first, so a shorter input keeps no tail of the one before.
    std::FILE* file = std::fopen(filePath.c_str(), "wb");
    check(file != nullptr, "the input file can be written");
    check(std::fwrite(data, 1, size, file) == size, "the input is written");
    check(std::fclose(file) == 0, "the input file is closed");

    testsupport::RecordingFiles files(host::fileService());
    host::ScopedService<host::FileService> guard(files);
    VersionInfo version{};
    char text[256];
    // No zero byte beforehand: a terminator found later must come from ReadExeVersion.
    std::memset(text, 'x', sizeof text);
    APIRET rc = ReadExeVersion(filePath.c_str(), &version, text);

    auto succeeded = [](const testsupport::RecordingFiles::Open& o) { return o.rc == NO_ERROR; };
    // Failed attempts to open don't count; exactly one must succeed, and the single close below
    // belongs to it.
    check(std::count_if(files.opens.begin(), files.opens.end(), succeeded) == 1,
          "the file is opened once");
    check(files.closes == 1, "the file is closed afterwards");
    check(std::memchr(text, '\0', sizeof text) != nullptr, "the version text is a string");

    Expected e = expectedReading(data, size);
    if (e.hostFailure) {
        // The host's own code isn't predicted, only that it is a failure and not STUBERR_TOO_OLD,
        // which would mean that a version had been read.
        check(rc != NO_ERROR && rc != STUBERR_TOO_OLD, "a refused positioning fails");
        check(text[0] == '\0', "no text after a failure");
    } else {
        check(rc == e.rc, "the result is the one the bytes give");
        check(e.text == text, "the version text is the description's");
    }
    // Checked after failures as well: the expected version is then 0.0.0, so a failed reading must
    // not leave part of a version behind.
    check(version.major == e.version.major && version.minor == e.version.minor &&
              version.revision == e.version.revision,
          "the version is the one the description holds");
    check(version.fourth == 0, "the fourth field stays 0");
    return 0;
}

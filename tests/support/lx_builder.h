// Builds LX executables for tests, fuzz seeds and the demo: an optional MZ stub, an LX header
// whose word at 0x88 names the non-resident name table, and that table's first entry, the
// module description (one length byte, then the characters). Every field that the version
// reader looks at can be set, also to values that make a broken file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lxfixture {

struct LxImage {
    // An MZ stub of 64 bytes before the new header. Without one, the LX header starts at 0.
    bool mzStub = true;
    // The MZ relocation-table offset (word at 0x18); below 0x40 means "no new header".
    uint16_t mzRelocationOffset = 0x40;
    // Where the new header stands (the MZ word at 0x3C); used only with an MZ stub.
    uint32_t newHeaderOffset = 0x80;
    // The new header's first two bytes.
    std::string signature = "LX";
    // The name table's offset from the start of the file (LX header word at 0x88); by default
    // right behind the 196-byte header.
    std::optional<uint32_t> nonResidentTableOffset;
    // The description's characters, any number of them; all are written.
    std::string description;
    // The length byte; by default the description's length, at most 255.
    std::optional<uint8_t> descriptionLength;
    // Behind the description, the entry's ordinal and the table's closing zero byte; without
    // them the file ends right after the description.
    bool nameTableTail = true;
    // Cut the file after this many bytes.
    std::optional<size_t> truncateTo;
};

// Offsets within the LX header.
constexpr size_t LX_HEADER_SIZE = 196;
constexpr size_t LX_NONRES_TABLE_FIELD = 0x88;

// The file's bytes.
std::vector<uint8_t> buildLxImage(const LxImage& image);

// An LX image whose description carries the version, in the form the installer uses:
// "@#Tolvex Test:<version>#@ stand-in installer".
LxImage installerImage(const std::string& version);

// Writes bytes to a native path, replacing the file; false when that fails.
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace lxfixture

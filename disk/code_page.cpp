/*
 * Keeps three iconv descriptors, one per direction, and sends the conversions through convert(),
 * which accepts a result only when each character has an exact counterpart. open() has to succeed
 * first: until then the descriptors are NONE and every conversion fails. toNative() leaves iconv
 * out for printable ASCII once open() has found that the code page and the locale spell it alike.
 */
#include "disk/code_page.h"

#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

const iconv_t NONE = reinterpret_cast<iconv_t>(-1);

void close(iconv_t& direction) {
    if (direction != NONE) {
        ::iconv_close(direction);
        direction = NONE;
    }
}

// The length of the character that `text` starts with, in UTF-8 or (otherwise) one byte.
size_t characterLength(const char* text, size_t left, bool utf8) {
    if (!utf8) {
        return 1;
    }
    // The lead byte gives the length: 0xC3 means 2, 0xE2 means 3. A stray continuation byte such
    // as 0x85 counts as 1, and a character cut off by the end of the text is clipped to what is
    // left.
    auto lead = static_cast<unsigned char>(text[0]);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return length < left ? length : left;
}

}  // namespace

CodePage::~CodePage() {
    close(toArchive_);
    close(toNative_);
    close(toUtf8_);
}

bool CodePage::open(int number) {
    asciiAlike_ = false;
    close(toArchive_);
    close(toNative_);
    close(toUtf8_);
    const char* codeset = ::nl_langinfo(CODESET);
    locale_ = codeset != nullptr ? codeset : "";
    if (locale_.empty() || locale_ == "ANSI_X3.4-1968" || locale_ == "ASCII" ||
        locale_ == "US-ASCII") {
        locale_ = "UTF-8";
    }
    std::string page = "CP" + std::to_string(number);
    toArchive_ = ::iconv_open(page.c_str(), locale_.c_str());
    toNative_ = ::iconv_open(locale_.c_str(), page.c_str());
    toUtf8_ = ::iconv_open("UTF-8", page.c_str());
    if (toArchive_ == NONE || toNative_ == NONE || toUtf8_ == NONE) {
        close(toArchive_);
        close(toNative_);
        close(toUtf8_);
        return false;
    }
    number_ = number;
    // Most names are plain ASCII, which most code pages and locales spell alike: those need
    // no iconv call.
    std::string printable;
    for (char c = 0x20; c < 0x7F; c++) {
        printable += c;
    }
    std::string spelt;
    // One differing character among the 95 turns the shortcut off for the whole object.
    asciiAlike_ = convert(toNative_, printable, spelt) && spelt == printable;
    return true;
}

// On failure `to` may hold the part converted so far, so it means something only after true.
bool CodePage::convert(iconv_t direction, const std::string& from, std::string& to) {
    to.clear();
    if (direction == NONE) {
        return false;
    }
    ::iconv(direction, nullptr, nullptr, nullptr, nullptr);  // a fresh shift state
    char buffer[1024];
    char* in = const_cast<char*>(from.data());
    size_t inLeft = from.size();
    while (inLeft > 0) {
        char* out = buffer;
        size_t outLeft = sizeof buffer;
        size_t rc = ::iconv(direction, &in, &inLeft, &out, &outLeft);
        to.append(buffer, static_cast<size_t>(out - buffer));
        // E2BIG only says that the 1024 bytes are full: `in` and `inLeft` have moved on already,
        // and the next round continues from there.
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            return false;  // EILSEQ: no place for it; EINVAL: cut short
        }
        if (rc != static_cast<size_t>(-1) && rc != 0) {
            return false;  // converted "reversibly" only by a substitute
        }
    }
    char* out = buffer;
    size_t outLeft = sizeof buffer;
    // With no input, iconv writes whatever bytes a stateful encoding needs to return to its
    // initial state; they belong to the text.
    if (::iconv(direction, nullptr, nullptr, &out, &outLeft) == static_cast<size_t>(-1)) {
        return false;
    }
    to.append(buffer, static_cast<size_t>(out - buffer));
    return true;
}

bool CodePage::toArchive(const std::string& native, std::string& archive, std::string* bad) {
    if (convert(toArchive_, native, archive)) {
        return true;
    }
    if (bad != nullptr) {
        // The first character that does not convert, found one character at a time.
        bad->clear();
        bool utf8 = locale_ == "UTF-8";
        std::string one;
        for (size_t at = 0; at < native.size();) {
            size_t length = characterLength(native.data() + at, native.size() - at, utf8);
            if (!convert(toArchive_, native.substr(at, length), one)) {
                *bad = native.substr(at, length);
                break;
            }
            at += length;
        }
    }
    return false;
}

bool CodePage::toNative(const std::string& archive, std::string& native) {
    // Control bytes were not part of the comparison in open(), so a name holding one goes through
    // iconv.
    if (asciiAlike_ &&
        std::all_of(archive.begin(), archive.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
        native = archive;
        return true;
    }
    return convert(toNative_, archive, native);
}

bool CodePage::toUtf8(const std::string& archive, std::string& text) {
    return convert(toUtf8_, archive, text);
}

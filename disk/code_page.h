// Names between the encoding of the locale, in which the native side spells them, and the
// code page in which an archive's name fields hold them (850 unless told otherwise). iconv
// does the work.
//
// The locale is the one LC_CTYPE names once setlocale(LC_ALL, "") has run; its plain-ASCII
// form (the C locale) is taken for UTF-8, as systems without a locale set mostly mean it.
// Not thread-safe: one object per thread.
#pragma once

#include <iconv.h>

#include <string>

class CodePage {
  public:
    CodePage() = default;
    ~CodePage();
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;

    // Opens the conversions for code page `number`; false when iconv does not know it.
    bool open(int number);
    int number() const { return number_; }
    // The locale's encoding as iconv names it ("UTF-8").
    const std::string& localeEncoding() const { return locale_; }

    // `native` in the code page; false when a character has no place in it (`bad` gets that
    // character as the locale spells it) or `native` is not text of the locale.
    bool toArchive(const std::string& native, std::string& archive, std::string* bad = nullptr);
    // `archive` in the locale's encoding; false when the locale cannot spell a character.
    bool toNative(const std::string& archive, std::string& native);
    // `archive` in UTF-8, whatever the locale (JSON is UTF-8); every byte of a code page
    // stands for a character, so this only fails when iconv does.
    bool toUtf8(const std::string& archive, std::string& text);

  private:
    static bool convert(iconv_t direction, const std::string& from, std::string& to);

    int number_ = 0;
    bool asciiAlike_ = false;  // printable ASCII is spelt alike in the code page and locale
    std::string locale_;
    iconv_t toArchive_ = reinterpret_cast<iconv_t>(-1);
    iconv_t toNative_ = reinterpret_cast<iconv_t>(-1);
    iconv_t toUtf8_ = reinterpret_cast<iconv_t>(-1);
};

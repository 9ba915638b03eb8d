/*
 * Grows a message by copying: each append puts a new block behind the caller's pointer and fills
 * it from old text and piece.
 */
#include "launcher/message_text.h"

#include <cstdlib>
#include <cstring>

#ifndef TOLVEX_HOME_PAGE
#error "TOLVEX_HOME_PAGE must be defined by the build"
#endif

const char HomePageAddress[] = TOLVEX_HOME_PAGE;

namespace {
const char HomePageSentence[] = "The latest Tolvex can be obtained from " TOLVEX_HOME_PAGE " ";
}  // namespace

void AppendMessage(char** text, const char* piece) {
    size_t pieceLength = std::strlen(piece);
    char* old = *text;
    size_t oldLength = old != nullptr ? std::strlen(old) : 0;
    char* block = static_cast<char*>(std::malloc(oldLength + pieceLength + 1));
    *text = block;
    if (block == nullptr) {
        // The text is lost either way; release it rather than leak it.
        std::free(old);
        return;
    }
    if (old != nullptr) {
        std::memcpy(block, old, oldLength);
        // piece is read after this release, so it must not point into the old text.
        std::free(old);
    }
    // The extra byte is piece's terminator: "ab" plus "cde" takes 2 + 3 + 1 = 6 bytes.
    std::memcpy(block + oldLength, piece, pieceLength + 1);
}

void AppendHomePage(char** text) {
    AppendMessage(text, HomePageSentence);
}

// The growing message text from which the one message of a run is built: a zero-terminated
// string on the C heap behind one pointer, null while there is no text.
#pragma once

// The product's web address named at the end of some messages (a build setting).
extern const char HomePageAddress[];

// Appends piece (zero-terminated) to *text, in a new block of exactly the new size; the old
// block is released. When no memory is left, the text built so far is released and *text
// becomes null; a later append starts a new text with its own piece.
void AppendMessage(char** text, const char* piece);

// Appends "The latest Tolvex can be obtained from ", HomePageAddress and one blank, as one
// piece.
void AppendHomePage(char** text);

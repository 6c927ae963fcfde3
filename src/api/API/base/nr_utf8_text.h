// nr_utf8_text.h: texts made fit for an XML document read as UTF-8.
//
// A reader that takes a document as UTF-8 steps over a whole character once
// it has seen the character's first byte: a lone first byte at the end of a
// text (a name typed in Latin-1 that ends in "é", a name cut inside a
// character) carries it over the "<" of the closing tag, and the rest of the
// document no longer reads. So every client text goes into a document as
// well-formed UTF-8: its well-formed sequences as they are, and every byte
// that is not part of one as the Latin-1 character of the same value (the
// single-byte encoding the older clients write). A text that is already
// UTF-8 is never changed, and one that was repaired reads the same when it
// is repaired again.
//
// Thread contract: stateless functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Length of the well-formed UTF-8 character at the start of `s` (1 for an
// ASCII byte, up to 4); 0 when `s` is empty or does not start with one
// (a continuation byte, an overlong form, a surrogate, a value above
// U+10FFFF, a character cut short).
size_t nrUtf8Length(std::string_view s);

// True when the whole text is well-formed UTF-8 (the empty text is).
bool nrIsUtf8(std::string_view s);

// Appends the text to `out` as well-formed UTF-8 (see above). When
// `dropControls` is set, the control characters XML cannot carry (below
// 0x20 other than tab, LF and CR) are left out as well.
void nrAppendUtf8(std::string& out, std::string_view s, bool dropControls = false);

// The text as well-formed UTF-8, with the control characters XML cannot
// carry left out: what goes into a document's text or attribute value.
std::string nrXmlSafeText(std::string_view s);

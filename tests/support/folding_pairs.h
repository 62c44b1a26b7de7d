// Texts that a search reads as one though their bytes differ, and the
// space and zero-width non-joiner that it keeps apart: for the tests of
// every search (the store's match, personnel-data find, personnel-web's).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace harness {

// Each is a family name stored one way and typed the other; a search finds
// it both ways.
struct FoldingPair {
    const char* name;
    std::string stored, typed;
};

inline const FoldingPair foldingPairs[] = {
    {"ArabicYehIsPersianYeh", "نجفی", "نجفي"},
    {"AlefMaksuraIsPersianYeh", "موسی", "موسى"},
    {"AlefMaksuraIsArabicYeh", "علي", "على"},
    {"ArabicKafIsKeheh", "کریمی", "كريمي"},
    {"TehMarbutaIsHeh", "فاطمه", "فاطمة"},
    {"HehWithYehAboveIsHeh", "خانۀ ما", "خانه ما"},
    {"TehMarbutaIsHehWithYehAbove", "نامۀ", "نامة"},
    {"PersianDigitsAreAscii", "اتاق ۴۵", "اتاق 45"},
    {"ArabicIndicDigitsArePersian", "طبقه ٦٧", "طبقه ۶۷"},
    {"ArabicIndicDigitsAreAscii", "٨٩ Ali", "89 ALI"},
    {"TheNonJoinerIsIgnored", "می\u200Cرود", "میرود"},
    {"TatweelIsIgnored", "سـلام", "سلام"},
    {"VowelMarksAndShaddaAreIgnored", "مُحَمَّد", "محمد"},
    {"HamzaAboveIsIgnored", "رسانهٔ نو", "رسانه نو"},
    {"SuperscriptAlefIsIgnored", "رحمٰن", "رحمن"},
    {"AsciiLettersWithoutCaseBesidePersian", "Sara زند", "sARA زند"},
};

// A space and a zero-width non-joiner are not the same: neither finds the
// other.
inline const std::string withSpace = "نجفی آبادی";
inline const std::string withNonJoiner = "نجفی\u200Cآبادی";

// Checks a search, `finds(stored, typed)`, against every pair both ways
// and against the space and the non-joiner.
template <class Finds> void expectReadAsTyped(Finds finds) {
    for (const FoldingPair& pair : foldingPairs) {
        SCOPED_TRACE(pair.name);
        EXPECT_TRUE(finds(pair.stored, pair.typed));
        EXPECT_TRUE(finds(pair.typed, pair.stored));
    }
    EXPECT_FALSE(finds(withSpace, withNonJoiner));
    EXPECT_FALSE(finds(withNonJoiner, withSpace));
}

} // namespace harness

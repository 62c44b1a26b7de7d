/*
 * Keeps what differs between the three record kinds in one table, so a test can loop over the
 * kinds or pick one and drive it through the same members. Each row pairs a list of questions with
 * a function giving the answers in the same order, and a field layout with functions that make
 * record images. The lookups return references into that table, which is built once and stays
 * until the program ends.
 */
#include "support/kinds.h"

#include <ostream>
#include <stdexcept>

namespace harness {

// Compares the text of the names, not their pointers, and returns a reference into this kind's own
// field list.
const RecordField& RecordKindInfo::field(const std::string& fieldName) const {
    for (const RecordField& f : fields)
        if (fieldName == f.name) return f;
    throw std::invalid_argument(name + " has no field " + fieldName);
}

const std::vector<RecordKindInfo>& recordKinds() {
    // The order of the rows matters, as persenelKind, hoghughiKind and vampKind pick them by
    // position. In each row the last field ends at the record size: 49 + 23 = 72, 16 + 20 = 36 and
    // 52 + 4 = 56.
    static const std::vector<RecordKindInfo> kinds = {
        {"Persenel",
         "1",
         "persenel.dat",
         72,
         {{"code", 0, 4, false}, {"name", 4, 20, true}, {"family", 24, 25, true}, {"semat", 49, 23, true}},
         4,
         [](Bytes& r, const RecordValues& v) { putPersenel(r, v.code, v.name, v.family, v.semat); },
         [](const RecordValues& v) { return persenel(v.code, v.name, v.family, v.semat); },
         [](std::int32_t code) { return persenel(code, "Ali", "Karimi", "modir"); },
         {"Enter Code=  ", "Enter Fmily=  ", "Enter semat=  ", "Enter Name=  "},
         [](const RecordValues& v) {
             // Data entry asks for the name last, so the sample with code 7 is answered 7, Karimi,
             // modir, Ali, while the change answers below keep the record's order.
             return std::vector<std::string>{std::to_string(v.code), v.family, v.semat, v.name};
         },
         {"code:", "name:", "family= ", "semat= "},
         [](const RecordValues& v) {
             return std::vector<std::string>{std::to_string(v.code), v.name, v.family, v.semat};
         }},
        {"Hoghughi",
         "2",
         "hoghughi.dat",
         36,
         {{"code", 0, 4, false},
          {"paie", 4, 4, false},
          {"ezafeh", 8, 4, false},
          {"padash", 12, 4, false},
          {"name", 16, 20, true}},
         16,
         [](Bytes& r, const RecordValues& v) { putHoghughi(r, v.code, v.paie, v.ezafeh, v.padash, v.name); },
         [](const RecordValues& v) { return hoghughi(v.code, v.paie, v.ezafeh, v.padash, v.name); },
         [](std::int32_t code) { return hoghughi(code, 1000, 200, 30, "Ali"); },
         {"Enter Code=  ", "Enter hoghugh paie=  ", "Enter padash=  ", "Enter ezafeh kari=  ",
          "Enter name=  "},
         [](const RecordValues& v) {
             // Data entry asks for padash before ezafeh, the reverse of their order in the record:
             // the sample's 1000, 200, 30 is typed as 1000, 30, 200.
             return std::vector<std::string>{std::to_string(v.code), std::to_string(v.paie),
                                             std::to_string(v.padash), std::to_string(v.ezafeh), v.name};
         },
         {"code:", "hoghugh paie= ", "ezafeh kar= ", "padash= ", "name:"},
         [](const RecordValues& v) {
             return std::vector<std::string>{std::to_string(v.code), std::to_string(v.paie),
                                             std::to_string(v.ezafeh), std::to_string(v.padash), v.name};
         }},
        {"Vamp",
         "3",
         "vamp.dat",
         56,
         {{"code", 0, 4, false}, {"name", 4, 20, true}, {"family", 24, 28, true}, {"mablagh", 52, 4, false}},
         4,
         [](Bytes& r, const RecordValues& v) { putVamp(r, v.code, v.name, v.family, v.mablagh); },
         [](const RecordValues& v) { return vamp(v.code, v.name, v.family, v.mablagh); },
         [](std::int32_t code) { return vamp(code, "Ali", "Karimi", 5000); },
         {"Enter Code=  ", "Enter Name=  ", "Enter Fmily=  ", "Enter mablagh vam=  "},
         [](const RecordValues& v) {
             return std::vector<std::string>{std::to_string(v.code), v.name, v.family,
                                             std::to_string(v.mablagh)};
         },
         {"code:", "name:", "family= ", "mablagh vam= "},
         [](const RecordValues& v) {
             return std::vector<std::string>{std::to_string(v.code), v.name, v.family,
                                             std::to_string(v.mablagh)};
         }},
    };
    return kinds;
}

const RecordKindInfo& persenelKind() { return recordKinds()[0]; }
const RecordKindInfo& hoghughiKind() { return recordKinds()[1]; }
const RecordKindInfo& vampKind() { return recordKinds()[2]; }

const RecordKindInfo& kindOfFile(const std::string& file) {
    for (const RecordKindInfo& kind : recordKinds())
        if (kind.file == file) return kind;
    // Only the bare file name matches; a path with a directory in front ends here too.
    throw std::invalid_argument("no record kind is kept in " + file);
}

// GoogleTest finds this by the argument's namespace and prints the kind's name in messages instead
// of its raw bytes.
void PrintTo(const RecordKindInfo& kind, std::ostream* os) { *os << kind.name; }

// The answers 7 and Ali become "7\nAli\n". An empty answer still gives its line end, and an empty
// list gives an empty string.
std::string answerLines(const std::vector<std::string>& answers) {
    std::string all;
    for (const std::string& a : answers) all += a + "\n";
    return all;
}

// Keeps the given order and any repeated code. For Vamp the codes 3, 1 put code 3 at byte 0 and
// code 1 at byte 56; no codes give no bytes.
Bytes samples(const RecordKindInfo& kind, std::initializer_list<std::int32_t> codes) {
    Bytes all;
    for (std::int32_t code : codes) {
        Bytes r = kind.sample(code);
        all.insert(all.end(), r.begin(), r.end());
    }
    return all;
}
} // namespace harness

// Makes the files the benchmark runs on: data files of any size, the same rows
// as CSV for a database baseline, and the answer streams that drive data
// entry and a long series of deletes through standard input.
//
// Records are written byte by byte at the offsets of the stored layouts, so
// the generator does not depend on the program's own record code.
//
//   gen_records data    KIND COUNT WANTED MATCHES FILE   binary data file
//   gen_records csv     KIND COUNT WANTED MATCHES FILE   the same rows as CSV
//   gen_records entry   KIND COUNT FILE                  answers entering COUNT records
//   gen_records deletes KIND COUNT REMOVING FILE         answers for COUNT deletes
//
// KIND is persenel, hoghughi or vamp. Record i (from 0) has code i + 1, except
// MATCHES records spread over the file (the last one among them) that have
// code WANTED; WANTED should be outside 1..COUNT. The deletes remove codes
// 1..REMOVING one per turn, then ask for code 0, which no record has.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

enum class Kind { Persenel, Hoghughi, Vamp };

struct KindInfo {
    std::string_view name;
    int menuNumber;
    std::size_t recordSize;
};

constexpr std::array<KindInfo, 3> kinds{{{"persenel", 1, 72}, {"hoghughi", 2, 36}, {"vamp", 3, 56}}};

const KindInfo& info(Kind kind) { return kinds[static_cast<std::size_t>(kind)]; }

constexpr std::array<std::string_view, 8> givenNames{"Ali",     "Reza",    "Maryam",   "Zahra",
                                                     "Hossein", "Fatemeh", "Mohammad", "Sara"};
constexpr std::array<std::string_view, 6> familyNames{"Ahmadi", "Hosseini", "Karimi",
                                                      "Moradi", "Rezaei",   "Mohammadzadeh"};
constexpr std::array<std::string_view, 5> titles{"karmand", "modir", "hesabdar", "mohandes", "negahban"};

// The values of one generated record, in plain form.
struct Row {
    std::int32_t code;
    std::string name;
    std::string family;
    std::string semat;
    std::int32_t hoghughPaie;
    std::int32_t ezafehKari;
    std::int32_t padash;
    std::int32_t mablaghVam;
};

Row makeRow(std::uint64_t i, std::int32_t code) {
    Row row;
    row.code = code;
    row.name = std::string(givenNames[i % givenNames.size()]) + std::to_string(i % 1000);
    row.family = std::string(familyNames[(i / 8) % familyNames.size()]) + std::to_string(i % 10000);
    row.semat = std::string(titles[(i / 3) % titles.size()]);
    row.hoghughPaie = static_cast<std::int32_t>(20000 + (i * 37) % 50000);
    row.ezafehKari = static_cast<std::int32_t>((i * 13) % 9000);
    row.padash = static_cast<std::int32_t>((i * 7) % 5000);
    row.mablaghVam = static_cast<std::int32_t>((i * 131) % 1000000);
    return row;
}

// Whether record i of count is one of the `matches` records with the wanted
// code: they stand at the ends of equal parts of the file.
bool isMatch(std::uint64_t i, std::uint64_t count, std::uint64_t matches) {
    for (std::uint64_t k = 0; k < matches; ++k)
        if (i == (k + 1) * count / matches - 1) return true;
    return false;
}

void putInt(unsigned char* at, std::int32_t value) {
    auto u = static_cast<std::uint32_t>(value);
    for (int b = 0; b < 4; ++b) at[b] = static_cast<unsigned char>(u >> (8 * b));
}

void putText(unsigned char* at, std::size_t width, const std::string& text) {
    std::size_t n = text.size() < width ? text.size() : width - 1;
    std::memcpy(at, text.data(), n);
}

void encode(Kind kind, const Row& row, unsigned char* record) {
    std::memset(record, 0, info(kind).recordSize);
    putInt(record, row.code);
    switch (kind) {
    case Kind::Persenel:
        putText(record + 4, 20, row.name);
        putText(record + 24, 25, row.family);
        putText(record + 49, 23, row.semat);
        break;
    case Kind::Hoghughi:
        putInt(record + 4, row.hoghughPaie);
        putInt(record + 8, row.ezafehKari);
        putInt(record + 12, row.padash);
        putText(record + 16, 20, row.name);
        break;
    case Kind::Vamp:
        putText(record + 4, 20, row.name);
        putText(record + 24, 28, row.family);
        putInt(record + 52, row.mablaghVam);
        break;
    }
}

// One CSV line with the columns in stored order.
std::string csvLine(Kind kind, const Row& row) {
    auto n = [](std::int32_t v) { return std::to_string(v); };
    switch (kind) {
    case Kind::Persenel: return n(row.code) + "," + row.name + "," + row.family + "," + row.semat + "\n";
    case Kind::Hoghughi:
        return n(row.code) + "," + n(row.hoghughPaie) + "," + n(row.ezafehKari) + "," + n(row.padash) + "," +
               row.name + "\n";
    case Kind::Vamp: return n(row.code) + "," + row.name + "," + row.family + "," + n(row.mablaghVam) + "\n";
    }
    return {};
}

// The answers of data entry for one record, in the order the prompts ask.
std::string entryAnswers(Kind kind, const Row& row) {
    auto n = [](std::int32_t v) { return std::to_string(v); };
    switch (kind) {
    case Kind::Persenel: return n(row.code) + "\n" + row.family + "\n" + row.semat + "\n" + row.name + "\n";
    case Kind::Hoghughi:
        return n(row.code) + "\n" + n(row.hoghughPaie) + "\n" + n(row.padash) + "\n" + n(row.ezafehKari) +
               "\n" + row.name + "\n";
    case Kind::Vamp:
        return n(row.code) + "\n" + row.name + "\n" + row.family + "\n" + n(row.mablaghVam) + "\n";
    }
    return {};
}

[[noreturn]] void usage() {
    std::fputs("usage: gen_records data|csv KIND COUNT WANTED MATCHES FILE\n"
               "       gen_records entry KIND COUNT FILE\n"
               "       gen_records deletes KIND COUNT REMOVING FILE\n",
               stderr);
    std::exit(2);
}

Kind parseKind(std::string_view word) {
    for (std::size_t k = 0; k < kinds.size(); ++k)
        if (kinds[k].name == word) return static_cast<Kind>(k);
    usage();
}

std::uint64_t parseCount(const char* text) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') usage();
    return v;
}

std::int32_t parseCode(const char* text) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX) usage();
    return static_cast<std::int32_t>(v);
}

FILE* create(const char* path) {
    FILE* f = std::fopen(path, "wb");
    if (!f) {
        std::perror(path);
        std::exit(1);
    }
    return f;
}

void finish(FILE* f, const char* path) {
    if (std::ferror(f) || std::fclose(f) != 0) {
        std::perror(path);
        std::exit(1);
    }
}

void put(FILE* f, const std::string& text) { std::fwrite(text.data(), 1, text.size(), f); }

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    std::string_view mode = argv[1];

    if ((mode == "data" || mode == "csv") && argc == 7) {
        Kind kind = parseKind(argv[2]);
        std::uint64_t count = parseCount(argv[3]);
        std::int32_t wanted = parseCode(argv[4]);
        std::uint64_t matches = parseCount(argv[5]);
        FILE* f = create(argv[6]);
        unsigned char record[72];
        for (std::uint64_t i = 0; i < count; ++i) {
            std::int32_t code = isMatch(i, count, matches) ? wanted : static_cast<std::int32_t>(i + 1);
            Row row = makeRow(i, code);
            if (mode == "data") {
                encode(kind, row, record);
                std::fwrite(record, 1, info(kind).recordSize, f);
            } else {
                put(f, csvLine(kind, row));
            }
        }
        finish(f, argv[6]);
        return 0;
    }

    if (mode == "entry" && argc == 5) {
        Kind kind = parseKind(argv[2]);
        std::uint64_t count = parseCount(argv[3]);
        FILE* f = create(argv[4]);
        // Main menu: input data; input menu: the kind.
        put(f, "1\n" + std::to_string(info(kind).menuNumber) + "\n");
        for (std::uint64_t i = 0; i < count; ++i) {
            put(f, entryAnswers(kind, makeRow(i, static_cast<std::int32_t>(i + 1))));
            put(f, i + 1 < count ? "y\n" : "N\n");
        }
        put(f, "4\n"); // exit from the input menu
        finish(f, argv[4]);
        return 0;
    }

    if (mode == "deletes" && argc == 6) {
        Kind kind = parseKind(argv[2]);
        std::uint64_t count = parseCount(argv[3]);
        std::uint64_t removing = parseCount(argv[4]);
        FILE* f = create(argv[5]);
        put(f, "3\n"); // main menu: delete
        std::string kindLine = std::to_string(info(kind).menuNumber) + "\n";
        for (std::uint64_t t = 0; t < count; ++t) {
            std::uint64_t code = t < removing ? t + 1 : 0;
            put(f, kindLine + std::to_string(code) + "\n");
        }
        put(f, "4\n"); // exit from the delete menu
        finish(f, argv[5]);
        return 0;
    }

    usage();
}

// Data entry, show list, search, delete and change, for every record kind.
// Each walks the kind's tables of texts and fields; nothing here is written
// once per kind.

#include "operations/operations.h"

#include "console/console.h"
#include "operations/screens.h"

#include <cstring>
#include <iterator>

namespace {

constexpr std::string_view cannotWrite = "can't write the file";
// Lines closing a shown record; each is followed by a line end.
constexpr PlainText listSeparator = "-----------------------next user-------------------";
constexpr PlainText searchSeparator = "-----------------------------";
constexpr PlainText newDataLine = "----------new data--------------";

unsigned char* fieldIn(RecordBytes buffer, const Field& field) { return buffer.data() + field.offset; }

// A data file that exists but cannot be opened (no right to write it, not a
// regular file, ...): delete and change must not read as if no record had
// the code. A missing one is a file without records.
bool existsButCannotBeOpened(const RecordFile& file) { return file.openFailed() && !file.absent(); }

// Asks for a number until the answer holds one. `after` follows the prompt
// each time it is printed. False when the input ended.
bool askNumber(std::string_view prompt, std::string_view after, std::int32_t& value) {
    for (;;) {
        print(prompt);
        print(after);
        NumberAnswer answer = readNumber();
        if (answer.status == Answer::EndOfInput) return false;
        if (answer.status == Answer::Given) {
            value = answer.value;
            return true;
        }
    }
}

// Asks one prompt and reads the answer straight into its field.
bool ask(const Prompt& prompt, RecordBytes buffer, std::string_view after) {
    std::span<unsigned char> field{fieldIn(buffer, prompt.field), prompt.field.width};
    switch (prompt.reader) {
    case Reader::Number: {
        std::int32_t value;
        if (!askNumber(prompt.text, after, value)) return false;
        std::memcpy(field.data(), &value, sizeof value);
        return true;
    }
    case Reader::Line:
    case Reader::Word:
        print(prompt.text);
        print(after);
        return prompt.reader == Reader::Line ? readLine(field) : readWord(field);
    }
    return false;
}

bool askAll(std::span<const Prompt> prompts, RecordBytes buffer, std::string_view after) {
    for (const Prompt& prompt : prompts)
        if (!ask(prompt, buffer, after)) return false;
    return true;
}

// Shows a record: one line of label and value per row.
void show(std::span<const Label> labels, RecordBytes buffer) {
    for (const Label& label : labels) {
        const unsigned char* field = fieldIn(buffer, label.field);
        if (label.field.type == FieldType::Number) {
            std::int32_t value;
            std::memcpy(&value, field, sizeof value);
            printLine(label.text, value);
        } else {
            printLine(label.text, TextField{field, label.field.width});
        }
    }
}

} // namespace

Outcome enterRecords(RecordKind kind) {
    const KindScreens& screens = screensOf(kind);
    RecordBytes buffer = kindStore(kind).buffer;
    clearScreen();
    RecordFile file = openForAppend(kind);
    if (!file.usable()) {
        print("not found the file");
        (void)readKeyEcho(); // only a pause before the end: the end of input counts as the key
        return Outcome::NormalEnd;
    }
    for (;;) {
        // Nothing of a record is written before all its answers are in.
        if (!askAll(screens.entry, buffer, "\n")) {
            if (!closeFile(file)) print(cannotWrite); // the program ends: the message stays
            return Outcome::InputEnded;
        }
        if (!writeRecord(file, buffer)) {
            print(cannotWrite);
            print("\n");
        }
        print("continue   ? (Y/N)");
        print("\n");
        Key key = readKeyEcho();
        if (key.ended) {
            if (!closeFile(file)) print(cannotWrite);
            return Outcome::InputEnded;
        }
        print("\n");
        if (key.ch == 'n' || key.ch == 'N') {
            // Each record was synced as it was stored; a sync that fails at
            // close still must be read before the input menu clears the screen.
            if (!closeFile(file)) {
                print(cannotWrite);
                (void)readKey();
            }
            clearScreen();
            return Outcome::OwnMenu;
        }
    }
}

Outcome showList(RecordKind kind) {
    const KindScreens& screens = screensOf(kind);
    RecordBytes buffer = kindStore(kind).buffer;
    clearScreen();
    // A file that cannot be opened lists as one without records.
    RecordFile file = openForReading(kind);
    while (readRecord(file, buffer)) {
        show(screens.listing, buffer);
        printLine(listSeparator);
    }
    (void)closeFile(file); // only read: nothing to sync
    return Outcome::NormalEnd;
}

Outcome searchByCode(RecordKind kind) {
    const KindScreens& screens = screensOf(kind);
    RecordBytes buffer = kindStore(kind).buffer;
    clearScreen();
    std::int32_t wanted;
    if (!askNumber("enter code to search:", "", wanted)) return Outcome::InputEnded;
    RecordFile file = openForReading(kind);
    if (!file.usable()) {
        print("can't open");
        (void)readKey(); // a pause before the end; the end of input counts as the key
        return Outcome::NormalEnd;
    }
    while (readRecordWithCode(file, buffer, wanted)) {
        show(screens.found, buffer);
        printLine(searchSeparator);
    }
    (void)readKey();
    (void)closeFile(file); // only read: nothing to sync
    return Outcome::NormalEnd;
}

Outcome deleteByCode(RecordKind kind) {
    RecordBytes buffer = kindStore(kind).buffer;
    clearScreen();
    // Nothing is open or locked while the operator types the code.
    std::int32_t wanted;
    if (!askNumber("enter code to delete:", "", wanted)) return Outcome::InputEnded;
    DeleteOutcome deleted = deleteRecords(kind, buffer, [wanted](std::span<const unsigned char> record) {
        return recordCode(record) == wanted ? Verdict::Drop : Verdict::Keep;
    });
    // The data file is as it was, though it exists, or though a record with
    // the code was read: the operator must see that before the menu clears
    // the screen. A read error before any match reads as a file without one.
    using End = DeleteOutcome::End;
    if (deleted.end == End::Refused || deleted.end == End::CannotOpen ||
        (deleted.end == End::ReadFailed && deleted.dropped > 0)) {
        print(cannotWrite);
        (void)readKey();
    }
    return Outcome::OwnMenu;
}

Outcome changeByCode(RecordKind kind) {
    const KindScreens& screens = screensOf(kind);
    RecordBytes buffer = kindStore(kind).buffer;
    clearScreen();
    // A file that cannot be opened behaves as one without records.
    RecordFile file = openForUpdate(kind);
    std::int32_t wanted;
    if (!askNumber("enter code to change:", "", wanted)) {
        (void)closeFile(file); // nothing written
        return Outcome::InputEnded;
    }
    if (existsButCannotBeOpened(file)) {
        print(cannotWrite);
        print("\n");
        return Outcome::NormalEnd;
    }
    // `wanted` stays fixed: a record given a new code is not looked at again.
    while (readRecordWithCode(file, buffer, wanted)) {
        show(screens.oldValues, buffer);
        printLine(newDataLine);
        if (!askAll(screens.newValues, buffer, "")) {
            // The half-answered record is not written; the ones before it were.
            if (!closeFile(file)) print(cannotWrite);
            return Outcome::InputEnded;
        }
        if (!rewriteLastRead(file, buffer)) {
            print(cannotWrite);
            print("\n");
        }
    }
    // The program ends here and the screen stays: no key is needed to read it.
    if (!closeFile(file)) print(cannotWrite);
    return Outcome::NormalEnd;
}

namespace {

struct ActionEntry {
    Action action; // the entry's own index in `actions`
    Outcome (*run)(RecordKind kind);
};

constexpr ActionEntry actions[] = {
    {Action::EnterRecords, enterRecords}, {Action::ShowList, showList},
    {Action::SearchByCode, searchByCode}, {Action::DeleteByCode, deleteByCode},
    {Action::ChangeByCode, changeByCode},
};

static_assert(std::size(actions) == actionCount);
static_assert([] {
    for (std::size_t i = 0; i < std::size(actions); ++i)
        if (static_cast<std::size_t>(actions[i].action) != i) return false;
    return true;
}());

} // namespace

Outcome runAction(Action action, RecordKind kind) {
    return actions[static_cast<std::size_t>(action)].run(kind);
}

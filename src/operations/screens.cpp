// The screen tables of each record kind: the prompts of data entry, the
// labels of the listing and of a search, and change's old values and new
// questions, each naming the field it reads or shows.

#include "operations/screens.h"

#include <array>

namespace {

// Each screen names its fields by their entries in the kind's table of
// fields, in its own order.

// ---- Persenel ----------------------------------------------------------------

constexpr Field pCode = fieldNamed(persenelFields, "code");
constexpr Field pName = fieldNamed(persenelFields, "name");
constexpr Field pFamily = fieldNamed(persenelFields, "family");
constexpr Field pSemat = fieldNamed(persenelFields, "semat");

constexpr std::array<Prompt, 4> persenelEntry{{
    {"Enter Code=  ", Reader::Number, pCode},
    {"Enter Fmily=  ", Reader::Line, pFamily},
    {"Enter semat=  ", Reader::Line, pSemat},
    {"Enter Name=  ", Reader::Line, pName},
}};

// The listing and a search show a record alike.
constexpr std::array<Label, 4> persenelShown{{
    {"code= ", pCode},
    {"name= ", pName},
    {"family= ", pFamily},
    {"semat= ", pSemat},
}};

constexpr std::array<Prompt, 4> persenelNew{{
    {"code:", Reader::Number, pCode},
    {"name:", Reader::Line, pName},
    {"family= ", Reader::Word, pFamily},
    {"semat= ", Reader::Word, pSemat},
}};

// ---- Hoghughi ----------------------------------------------------------------

constexpr Field hCode = fieldNamed(hoghughiFields, "code");
constexpr Field hPaie = fieldNamed(hoghughiFields, "hoghughPaie");
constexpr Field hEzafeh = fieldNamed(hoghughiFields, "ezafehKari");
constexpr Field hPadash = fieldNamed(hoghughiFields, "padash");
constexpr Field hName = fieldNamed(hoghughiFields, "name");

// Bonus is asked before overtime, though stored after it.
constexpr std::array<Prompt, 5> hoghughiEntry{{
    {"Enter Code=  ", Reader::Number, hCode},
    {"Enter hoghugh paie=  ", Reader::Number, hPaie},
    {"Enter padash=  ", Reader::Number, hPadash},
    {"Enter ezafeh kari=  ", Reader::Number, hEzafeh},
    {"Enter name=  ", Reader::Line, hName},
}};

constexpr std::array<Label, 5> hoghughiListing{{
    {"code= ", hCode},
    {"name= ", hName},
    {"hoghugh paie= ", hPaie},
    {"ezafeh kari= ", hEzafeh},
    {"padash= ", hPadash},
}};

constexpr std::array<Label, 5> hoghughiFound{{
    {"code= ", hCode},
    {"name= ", hName},
    {"hoghugh paie= ", hPaie},
    {"ezafeh kar= ", hEzafeh},
    {"padash= ", hPadash},
}};

constexpr std::array<Label, 5> hoghughiOld{{
    {" code= ", hCode},
    {"hoghugh paie= ", hPaie},
    {"ezafeh= ", hEzafeh},
    {"padash= ", hPadash},
    {"name= ", hName},
}};

constexpr std::array<Prompt, 5> hoghughiNew{{
    {"code:", Reader::Number, hCode},
    {"hoghugh paie= ", Reader::Number, hPaie},
    {"ezafeh kar= ", Reader::Number, hEzafeh},
    {"padash= ", Reader::Number, hPadash},
    {"name:", Reader::Line, hName},
}};

// ---- Vamp --------------------------------------------------------------------

constexpr Field vCode = fieldNamed(vampFields, "code");
constexpr Field vName = fieldNamed(vampFields, "name");
constexpr Field vFamily = fieldNamed(vampFields, "family");
constexpr Field vMablagh = fieldNamed(vampFields, "mablaghVam");

constexpr std::array<Prompt, 4> vampEntry{{
    {"Enter Code=  ", Reader::Number, vCode},
    {"Enter Name=  ", Reader::Line, vName},
    {"Enter Fmily=  ", Reader::Line, vFamily},
    {"Enter mablagh vam=  ", Reader::Number, vMablagh},
}};

constexpr std::array<Label, 4> vampShown{{
    {"code= ", vCode},
    {"name= ", vName},
    {"family= ", vFamily},
    {"mablagh vam= ", vMablagh},
}};

constexpr std::array<Label, 4> vampOld{{
    {" code= ", vCode},
    {"name= ", vName},
    {"family= ", vFamily},
    {"mablagh vam= ", vMablagh},
}};

constexpr std::array<Prompt, 4> vampNew{{
    {"code:", Reader::Number, vCode},
    {"name:", Reader::Line, vName},
    {"family= ", Reader::Word, vFamily},
    {"mablagh vam= ", Reader::Number, vMablagh},
}};

constexpr KindScreens kinds[] = {
    {RecordKind::Persenel, persenelEntry, persenelShown, persenelShown, persenelShown, persenelNew},
    {RecordKind::Hoghughi, hoghughiEntry, hoghughiListing, hoghughiFound, hoghughiOld, hoghughiNew},
    {RecordKind::Vamp, vampEntry, vampShown, vampShown, vampOld, vampNew},
};

// Each kind's entry stands at its RecordKind's index, checked here.
static_assert(std::size(kinds) == recordKindCount);
static_assert([] {
    for (std::size_t i = 0; i < std::size(kinds); ++i)
        if (static_cast<std::size_t>(kinds[i].kind) != i) return false;
    return true;
}());

} // namespace

const KindScreens& screensOf(RecordKind kind) { return kinds[static_cast<int>(kind)]; }

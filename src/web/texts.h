// The words of the pages in both languages: one table, each text by its
// id with its English and its Persian, and the choice of a request's
// language (its cookie, else its Accept-Language).
//
// A page asks for its texts by id in the request's language (words, or
// textHtml for markup); a text with placeholders ("{}") takes its values in
// order (wordsWith). A page's new texts go into the enum and the table at
// the same place, under the page's heading; the checks below fail the
// build when a row is missing, out of step with the enum, lacks either
// language, or has a different number of placeholders in its two texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

enum class Language : std::uint8_t { English, Persian };

enum class Text : std::uint16_t {
    // Shared by every page: the paging links, the user bar and the roles,
    // the record table, the plain pages and a failed store call.
    First,
    Previous,
    Next,
    Last,
    PageOf,
    LogIn,
    LogOut,
    RoleViewer,
    RoleClerk,
    RolePayroll,
    RoleAdmin,
    RowNumber,
    FieldCode,
    FieldName,
    FieldFamily,
    FieldSemat,
    FieldHoghughPaie,
    FieldEzafehKari,
    FieldPadash,
    FieldMablaghVam,
    KindPersenel,
    KindHoghughi,
    KindVamp,
    NoSuchPage,
    NoSuchRecord,
    MethodNotAllowed,
    CouldNot,
    CallOpen,
    CallStat,
    CallRead,
    CallWrite,
    CallTruncate,
    CallSync,
    CallLock,
    CallLink,
    CallRename,
    CallUnlink,
    CallOwner,
    CallMode,
    CallAttributes,
    CallMemory,
    // The checks of every request.
    WrongHost,
    OpenTheLink,
    FormExpired,
    NotTheRole,
    // The first page.
    HeadKind,
    HeadRecords,
    HeadLinks,
    RecordCount,
    NewRecord,
    People,
    CantReadFile,
    // A kind's list and its search.
    SearchText,
    Search,
    NoMatchingRecords,
    Change,
    Delete,
    Sum,
    // The fields of a record form.
    NotAWholeNumber,
    OutOfRange,
    NotUtf8,
    TooLong,
    ControlCharacter,
    // Data entry, change and delete.
    InputDataTitle,
    ChangeTitle,
    DeleteTitle,
    FieldLimit,
    YouTyped,
    Save,
    Cancel,
    DeleteThisRecord,
    FieldsToMend,
    Incomplete,
    ChangedMeanwhile,
    ChangedHereItIs,
    ChangedGone,
    Busy,
    NotSavedJournal,
    SavedUnjournalled,
    Saved,
    DeletedOne,
    // The warnings before a likely mistake.
    LookAtWarnings,
    CodeBelongsTo,
    NoPersonHasCode,
    AmountNegative,
    CodeHasSalary,
    SaveAnyway,
    // The login page.
    LoginName,
    Password,
    WrongLogin,
    TooManyFailed,
    TooManyAtOnce,
    // The people page.
    HeadPay,
    HeadLoans,
    HeadNotes,
    Total,
    NoPersonnelRecord,
    PersonnelRecords,
    SalaryRecords,
    NotesSeparator,
    // The person page and the search.
    PersonTitle,
    NoRecordsOfCode,
    MoreRecordsOfCode,
    PersonPay,
    PersonLoans,
    AddSalary,
    AddLoan,
    AddPersonnel,
    DeletePerson,
    SearchPeople,
    NoMatchingPeople,
    MorePeople,
    // The journal page.
    Journal,
    JournalSeq,
    JournalTime,
    JournalWho,
    JournalAddress,
    JournalAction,
    JournalRecord,
    JournalChange,
    JournalField,
    JournalBefore,
    JournalAfter,
    JournalBeforeRecords,
    JournalBytes,
    Show,
    NoJournalYet,
    NoMatchingLines,
    NoLines,
    LineUnreadable,
    ListSeparator,
    ActionEnter,
    ActionChange,
    ActionDelete,
    ActionImport,
    ActionReplace,
    ActionScrub,
    ActionOutside,
    ActionLogin,
    ActionLoginFailed,
    ActionLogout,
    ActionAccount,
    AccountAdd,
    AccountPasswd,
    AccountRole,
    AccountRemove,
    // Deleting a person.
    PersonDeleteTitle,
    PersonDeleteAsk,
    PersonNoRecords,
    PersonDeleteButton,
    PersonDeleted,
    PersonDeletedNothing,
    PersonLeft,
    PersonLoanOne,
    PersonLoanMany,
    PersonSalaryOne,
    PersonSalaryMany,
    PersonPersonnelOne,
    PersonPersonnelMany,
    PersonLoansKind,
    PersonSalaryKind,
    PersonPersonnelKind,
    PersonLeftOne,
    PersonLeftMany,
    PersonCountSeparator,
    PersonKindSeparator,

    Count
};

struct TextRow {
    Text id;
    std::string_view english;
    std::string_view persian;
};

inline constexpr std::array<TextRow, static_cast<std::size_t>(Text::Count)> textTable{{
    // ---- shared
    {Text::First, "first", "اول"},
    {Text::Previous, "previous", "قبلی"},
    {Text::Next, "next", "بعدی"},
    {Text::Last, "last", "آخر"},
    {Text::PageOf, "page {} of {}", "صفحه {} از {}"},
    {Text::LogIn, "Log in", "ورود"},
    {Text::LogOut, "Log out", "خروج"},
    {Text::RoleViewer, "viewer", "بیننده"},
    {Text::RoleClerk, "clerk", "متصدی"},
    {Text::RolePayroll, "payroll", "امور حقوق"},
    {Text::RoleAdmin, "admin", "مدیر"},
    {Text::RowNumber, "no.", "ردیف"},
    {Text::FieldCode, "code", "کد"},
    {Text::FieldName, "name", "نام"},
    {Text::FieldFamily, "family", "نام خانوادگی"},
    {Text::FieldSemat, "semat (job title)", "سمت"},
    {Text::FieldHoghughPaie, "hoghugh paie (base salary)", "حقوق پایه"},
    {Text::FieldEzafehKari, "ezafeh kari (overtime)", "اضافه‌کاری"},
    {Text::FieldPadash, "padash (bonus)", "پاداش"},
    {Text::FieldMablaghVam, "mablagh vam (loan amount)", "مبلغ وام"},
    {Text::KindPersenel, "moshakhasat persenel", "مشخصات پرسنل"},
    {Text::KindHoghughi, "etelaat hoghughi", "اطلاعات حقوقی"},
    {Text::KindVamp, "dariaft vam", "وام‌ها"},
    {Text::NoSuchPage, "no such page", "چنین صفحه‌ای وجود ندارد"},
    {Text::NoSuchRecord, "no such record", "چنین رکوردی وجود ندارد"},
    {Text::MethodNotAllowed, "method not allowed", "این نوع درخواست برای این نشانی پذیرفته نیست"},
    {Text::CouldNot, "The server could not {} the file: {}", "سرور در {} پرونده ناکام ماند: {}"},
    {Text::CallOpen, "open", "باز کردن"},
    {Text::CallStat, "stat", "بررسی وضعیت"},
    {Text::CallRead, "read", "خواندن"},
    {Text::CallWrite, "write", "نوشتن"},
    {Text::CallTruncate, "truncate", "کوتاه کردن"},
    {Text::CallSync, "sync", "همگام‌سازی"},
    {Text::CallLock, "lock", "قفل کردن"},
    {Text::CallLink, "link", "پیوند زدن"},
    {Text::CallRename, "rename", "تغییر نام"},
    {Text::CallUnlink, "unlink", "حذف"},
    {Text::CallOwner, "chown", "تغییر مالک"},
    {Text::CallMode, "chmod", "تغییر مجوزهای"},
    {Text::CallAttributes, "copy the attributes of", "رونوشت ویژگی‌های"},
    {Text::CallMemory, "allocate memory for", "گرفتن حافظه برای"},
    // ---- the checks
    {Text::WrongHost, "wrong Host", "نام میزبان نادرست است"},
    {Text::OpenTheLink, "Open the link that personnel-web printed when it started.",
     "لطفاً پیوندی را که personnel-web هنگام آغاز به کار نشان داد باز کنید."},
    {Text::FormExpired, "This form has expired: reload the page and try again.",
     "اعتبار این فرم به پایان رسیده است: صفحه را دوباره بار کنید و باز امتحان کنید."},
    {Text::NotTheRole, "Your account may not do this.", "حساب شما اجازهٔ این کار را ندارد."},
    // ---- the first page
    {Text::HeadKind, "kind", "نوع"},
    {Text::HeadRecords, "records", "رکوردها"},
    {Text::HeadLinks, "links", "پیوندها"},
    {Text::RecordCount, "{} records", "{} رکورد"},
    {Text::NewRecord, "new record", "ثبت جدید"},
    {Text::People, "people", "کارکنان"},
    {Text::CantReadFile, "can't read the file", "پرونده خوانده نمی‌شود"},
    // ---- a kind's list
    {Text::SearchText, "text", "متن"},
    {Text::Search, "Search", "جست‌وجو"},
    {Text::NoMatchingRecords, "no matching records", "رکوردی با این مشخصات پیدا نشد"},
    {Text::Change, "Change", "ویرایش"},
    {Text::Delete, "Delete", "حذف"},
    {Text::Sum, "sum", "جمع"},
    // ---- the fields of a record form
    {Text::NotAWholeNumber, "not a whole number", "عدد صحیح نیست"},
    {Text::OutOfRange, "out of range (-2147483648 to 2147483647)",
     "خارج از بازه (-2147483648 تا 2147483647)"},
    {Text::NotUtf8, "is not valid UTF-8 text", "نویسه‌های این متن معتبر نیست"},
    {Text::TooLong, "too long: {} letters, at most {} fit",
     "بیش از حد بلند: {} حرف؛ حداکثر {} حرف جا می‌شود"},
    {Text::ControlCharacter, "holds a control character", "نویسهٔ کنترلی دارد"},
    // ---- data entry, change and delete
    {Text::InputDataTitle, "INPUT DATA: {}", "ورود اطلاعات: {}"},
    {Text::ChangeTitle, "CHANGE: {}, record {}", "ویرایش: {}، رکورد {}"},
    {Text::DeleteTitle, "DELETE: {}, record {}", "حذف: {}، رکورد {}"},
    {Text::FieldLimit, "up to {} Latin or {} Persian letters", "تا {} حرف لاتین یا {} حرف فارسی"},
    {Text::YouTyped, "you typed: {}", "آنچه نوشته بودید: {}"},
    {Text::Save, "Save", "ذخیره"},
    {Text::Cancel, "Cancel", "انصراف"},
    {Text::DeleteThisRecord, "Delete this record?", "این رکورد حذف شود؟"},
    {Text::FieldsToMend, "not saved: {} fields to mend", "ذخیره نشد: {} فیلد نیاز به اصلاح دارد"},
    {Text::Incomplete, "the form is incomplete", "فرم کامل نیست"},
    {Text::ChangedMeanwhile, "This record was changed meanwhile", "این رکورد در این فاصله تغییر کرده است"},
    {Text::ChangedHereItIs, "This record was changed meanwhile; here it is now",
     "این رکورد در این فاصله تغییر کرده است؛ صورت کنونی آن این است"},
    {Text::ChangedGone, "This record was changed meanwhile; it is no longer there",
     "این رکورد در این فاصله تغییر کرده است؛ دیگر وجود ندارد"},
    {Text::Busy, "The records are busy: another program is writing them. Try again in a moment.",
     "رکوردها در دست کار است: "
     "برنامهٔ دیگری در حال نوشتن آن‌هاست. "
     "لطفاً لحظه‌ای دیگر "
     "دوباره امتحان کنید."},
    {Text::NotSavedJournal, "Not saved: can't write journal.log: {}",
     "ذخیره نشد: دفتر رویدادها نوشته نمی‌شود: {}"},
    {Text::SavedUnjournalled, "Saved, but the journal could not be written: {}",
     "ذخیره شد، اما دفتر رویدادها نوشته نشد: {}"},
    {Text::Saved, "saved", "ذخیره شد"},
    {Text::DeletedOne, "deleted 1 record", "یک رکورد حذف شد"},
    // ---- the warnings before a likely mistake
    {Text::LookAtWarnings, "not saved yet: look at the warnings below",
     "هنوز ذخیره نشده است: لطفاً هشدارهای زیر را ببینید"},
    {Text::CodeBelongsTo, "Code {} already belongs to {} {}.",
     "کد {} پیش‌تر به {} {} داده شده است."},
    {Text::NoPersonHasCode, "No person has code {}.", "هیچ شخصی کد {} ندارد."},
    {Text::AmountNegative, "The amount is negative.", "مبلغ منفی است."},
    {Text::CodeHasSalary, "Code {} already has a salary record.",
     "برای کد {} پیش‌تر رکورد حقوق ثبت شده است."},
    {Text::SaveAnyway, "Save anyway", "با این حال ذخیره شود"},
    // ---- the login page
    {Text::LoginName, "name", "نام کاربری"},
    {Text::Password, "password", "گذرواژه"},
    {Text::WrongLogin, "The name or the password is wrong.", "نام کاربری یا گذرواژه نادرست است."},
    {Text::TooManyFailed, "Too many failed logins. Try again in {} seconds.",
     "تلاش‌های ناموفق برای ورود "
     "بیش از حد بوده است. "
     "لطفاً {} ثانیهٔ دیگر "
     "دوباره امتحان کنید."},
    {Text::TooManyAtOnce, "Too many logins at once. Try again in a moment.",
     "شمار ورودهای هم‌زمان "
     "بیش از حد است. "
     "لطفاً لحظه‌ای دیگر "
     "دوباره امتحان کنید."},
    // ---- the people page
    {Text::HeadPay, "pay", "پرداختی"},
    {Text::HeadLoans, "loans", "وام‌ها"},
    {Text::HeadNotes, "notes", "توضیحات"},
    {Text::Total, "total", "جمع کل"},
    {Text::NoPersonnelRecord, "no personnel record", "بدون رکورد پرسنلی"},
    {Text::PersonnelRecords, "{} personnel records", "{} رکورد پرسنلی"},
    {Text::SalaryRecords, "{} salary records", "{} رکورد حقوقی"},
    {Text::NotesSeparator, "; ", "؛ "},
    // ---- the person page and the search
    {Text::PersonTitle, "personnel code {}", "کد پرسنلی {}"},
    {Text::NoRecordsOfCode, "No records have code {}.", "هیچ رکوردی با کد {} ثبت نشده است."},
    {Text::MoreRecordsOfCode, "and {} more records of this code", "و {} رکورد دیگر با همین کد"},
    {Text::PersonPay, "pay (base + overtime + bonus): {}",
     "جمع پرداختی (حقوق پایه + اضافه‌کاری + پاداش): {}"},
    {Text::PersonLoans, "sum of loans: {}", "جمع وام‌ها: {}"},
    {Text::AddSalary, "Add salary", "افزودن حقوق"},
    {Text::AddLoan, "Add loan", "افزودن وام"},
    {Text::AddPersonnel, "Add personnel record", "افزودن مشخصات پرسنلی"},
    {Text::DeletePerson, "Delete this person", "حذف همهٔ رکوردهای این شخص"},
    {Text::SearchPeople, "Search people (code, name or family)",
     "جست‌وجوی افراد (کد، نام یا نام خانوادگی)"},
    {Text::NoMatchingPeople, "No matching people.", "کسی با این مشخصات پیدا نشد."},
    {Text::MorePeople, "More people match: type more of the name.",
     "افراد بیشتری پیدا شدند: بخش بیشتری از نام را بنویسید."},
    // ---- the journal page
    {Text::Journal, "journal", "دفتر رویدادها"},
    {Text::JournalSeq, "seq", "ردیف"},
    {Text::JournalTime, "time", "زمان (به وقت جهانی)"},
    {Text::JournalWho, "who", "کاربر"},
    {Text::JournalAddress, "address", "نشانی"},
    {Text::JournalAction, "action", "کار"},
    {Text::JournalRecord, "record", "رکورد"},
    {Text::JournalChange, "change", "تغییر"},
    {Text::JournalField, "field", "فیلد"},
    {Text::JournalBefore, "before", "پیش از تغییر"},
    {Text::JournalAfter, "after", "پس از تغییر"},
    {Text::JournalBeforeRecords, "before_records", "رکوردهای پیشین"},
    {Text::JournalBytes, "bytes", "بایت"},
    {Text::Show, "Show", "نمایش"},
    {Text::NoJournalYet, "No journal yet.", "هنوز رویدادی در دفتر ثبت نشده است."},
    {Text::NoMatchingLines, "no matching lines", "سطری با این مشخصات پیدا نشد"},
    {Text::NoLines, "no lines", "دفتر رویدادها خالی است"},
    {Text::LineUnreadable, "line {} of journal.log cannot be read",
     "سطر {} دفتر رویدادها خوانده نمی‌شود"},
    {Text::ListSeparator, ", ", "، "},
    {Text::ActionEnter, "enter", "ثبت"},
    {Text::ActionChange, "change", "ویرایش"},
    {Text::ActionDelete, "delete", "حذف"},
    {Text::ActionImport, "import", "درون‌ریزی"},
    {Text::ActionReplace, "replace", "جایگزینی"},
    {Text::ActionScrub, "scrub", "پاک‌سازی"},
    {Text::ActionOutside, "outside", "تغییر بدون امضا"},
    {Text::ActionLogin, "login", "ورود"},
    {Text::ActionLoginFailed, "login-failed", "ورود ناموفق"},
    {Text::ActionLogout, "logout", "خروج"},
    {Text::ActionAccount, "account", "حساب کاربری"},
    {Text::AccountAdd, "add", "افزودن"},
    {Text::AccountPasswd, "passwd", "گذرواژهٔ تازه"},
    {Text::AccountRole, "role {}", "نقش {}"},
    {Text::AccountRemove, "remove", "حذف"},
    // ---- deleting a person
    {Text::PersonDeleteTitle, "DELETE PERSON: code {}", "حذف شخص: کد {}"},
    {Text::PersonDeleteAsk, "Delete every record of code {} listed here, in the three files?",
     "همهٔ رکوردهای کد {} که در اینجا آمده است، در هر سه پرونده، حذف شود؟"},
    {Text::PersonNoRecords, "No records have code {}.", "هیچ رکوردی با کد {} وجود ندارد."},
    {Text::PersonDeleteButton, "Delete these records", "حذف این رکوردها"},
    {Text::PersonDeleted, "Deleted: {}.", "حذف شد: {}."},
    {Text::PersonDeletedNothing, "Nothing was deleted.", "هیچ رکوردی حذف نشد."},
    {Text::PersonLeft, "Left, changed meanwhile: {}.", "باقی ماند، چون در این فاصله تغییر کرده است: {}."},
    {Text::PersonLoanOne, "{} loan", "{} وام"},
    {Text::PersonLoanMany, "{} loans", "{} وام"},
    {Text::PersonSalaryOne, "{} salary record", "{} رکورد حقوقی"},
    {Text::PersonSalaryMany, "{} salary records", "{} رکورد حقوقی"},
    {Text::PersonPersonnelOne, "{} personnel record", "{} رکورد پرسنلی"},
    {Text::PersonPersonnelMany, "{} personnel records", "{} رکورد پرسنلی"},
    {Text::PersonLoansKind, "loans", "وام‌ها"},
    {Text::PersonSalaryKind, "salary", "اطلاعات حقوقی"},
    {Text::PersonPersonnelKind, "personnel", "مشخصات پرسنلی"},
    {Text::PersonLeftOne, "{} record {}", "{}، رکورد {}"},
    {Text::PersonLeftMany, "{} records {}", "{}، رکوردهای {}"},
    {Text::PersonCountSeparator, ", ", "، "},
    {Text::PersonKindSeparator, "; ", "؛ "},
}};

namespace texts_detail {

constexpr std::size_t placeholders(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) ++n;
    return n;
}

// Each row in the enum's place, both languages there with the same
// placeholders, and nothing that markup would read as markup: a text goes
// into a page as it is (textHtml), so it holds no "<", ">", "&" or '"'.
constexpr bool tableIsWhole() {
    for (std::size_t i = 0; i < textTable.size(); ++i) {
        const TextRow& row = textTable[i];
        if (static_cast<std::size_t>(row.id) != i || row.english.empty() || row.persian.empty()) return false;
        if (placeholders(row.english) != placeholders(row.persian)) return false;
        for (std::string_view text : {row.english, row.persian})
            if (text.find_first_of("<>&\"") != std::string_view::npos) return false;
    }
    return true;
}

} // namespace texts_detail

static_assert(texts_detail::tableIsWhole(),
              "every text has its row in the enum's order, an English and a Persian text with the same "
              "placeholders, and no markup characters");

constexpr std::string_view words(Text id, Language lang) {
    const TextRow& row = textTable[static_cast<std::size_t>(id)];
    return lang == Language::Persian ? row.persian : row.english;
}
constexpr std::string_view englishWords(Text id) { return words(id, Language::English); }

// A text with its placeholders filled, in order, by `values`.
std::string wordsWith(Text id, Language lang, std::initializer_list<std::string_view> values);

// The language of a request: the cookie's ("fa" or "en") when it holds one
// of them, else Persian when the Accept-Language range of the highest q
// (the earlier of equals) is "fa" or "fa-*", else English. A range or a q
// that is not well formed is passed over; a highest q of 0 is English.
Language chooseLanguage(std::string_view cookie, std::string_view acceptLanguage);

// The language's tag for the cookie and the lang attribute ("en", "fa"),
// and the name of the other language, as its link shows it.
std::string_view languageTag(Language lang);
std::string_view otherLanguageName(Language lang);

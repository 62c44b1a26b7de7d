// The texts' placeholders and the choice of a request's language.

#include "web/texts.h"

#include <cctype>
#include <optional>

namespace {

// The result is a view into the caller's text, so it must not outlive it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A language range: "*", or 1 to 8 letters followed by any number of
// "-" and 1 to 8 letters or digits.
bool languageRange(std::string_view range) {
    if (range == "*") return true;
    std::size_t part = 0;
    bool first = true;
    for (char c : range) {
        if (c == '-') {
            // An empty part is refused, as in "-fa" or "en--us". After the first hyphen digits are
            // allowed too, so "es-419" passes and "4a" doesn't.
            if (part == 0) return false;
            part = 0;
            first = false;
            continue;
        }
        bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
        bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
        if (!letter && !(digit && !first)) return false;
        if (++part > 8) return false;
    }
    // Refuses the empty range and one that ends in a hyphen, such as "en-".
    return part > 0;
}

// A weight, "0" to "1" with up to three decimals, in thousandths.
std::optional<int> weight(std::string_view q) {
    if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
    int whole = q[0] - '0';
    q.remove_prefix(1);
    if (q.empty()) return whole * 1000;
    // What is left is the point and at most three digits, hence 4; a bare "0." passes as 0.
    if (q[0] != '.' || q.size() > 4) return std::nullopt;
    int thousandths = 0, scale = 100;
    for (char c : q.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        // For "0.85" this adds 8 * 100, then 5 * 10: 850.
        thousandths += (c - '0') * scale;
        scale /= 10;
    }
    if (whole == 1 && thousandths != 0) return std::nullopt;
    return whole * 1000 + thousandths;
}

bool persianRange(std::string_view range) {
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    if (range.size() < 2 || lower(range[0]) != 'f' || lower(range[1]) != 'a') return false;
    // "fa" and "fa-IR" match, but "fas" doesn't, nor does "*".
    return range.size() == 2 || range[2] == '-';
}

} // namespace

std::string wordsWith(Text id, Language lang, std::initializer_list<std::string_view> values) {
    std::string_view text = words(id, lang);
    std::string out;
    const std::string_view* value = values.begin();
    for (std::size_t at; (at = text.find("{}")) != std::string_view::npos;) {
        out += text.substr(0, at);
        // Only the table's text is searched, so a "{}" inside a value stays as it is. A
        // placeholder without a value becomes nothing, and surplus values are ignored.
        if (value != values.end()) out += *value++;
        text.remove_prefix(at + 2);
    }
    out += text;
    return out;
}

Language chooseLanguage(std::string_view cookie, std::string_view acceptLanguage) {
    if (cookie == "fa") return Language::Persian;
    if (cookie == "en") return Language::English;
    int best = 0;
    bool persian = false;
    while (!acceptLanguage.empty()) {
        std::size_t comma = acceptLanguage.find(',');
        std::string_view element = acceptLanguage.substr(0, comma);
        // Cut off before the element is judged, so that the `continue` below still moves on to the
        // next one.
        acceptLanguage =
            comma == std::string_view::npos ? std::string_view{} : acceptLanguage.substr(comma + 1);
        std::size_t semi = element.find(';');
        std::string_view range = trimmed(element.substr(0, semi));
        std::optional<int> q = 1000;
        if (semi != std::string_view::npos) {
            std::string_view parameter = trimmed(element.substr(semi + 1));
            // Everything after the first semicolon must be the weight: "fa;q=0.5;x=1" fails in
            // weight() and is passed over. Without a semicolon the weight stays 1000.
            if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=')
                q.reset();
            else
                q = weight(parameter.substr(2));
        }
        if (!q || !languageRange(range)) continue;
        // For "en;q=0.8, fa-IR;q=0.9", `best` goes to 800 with `persian` false, then to 900 with
        // it true: Persian. The strict comparison keeps the earlier of two equals and never picks
        // a weight of 0.
        if (*q > best) {
            best = *q;
            persian = persianRange(range);
        }
    }
    return persian ? Language::Persian : Language::English;
}

std::string_view languageTag(Language lang) { return lang == Language::Persian ? "fa" : "en"; }

std::string_view otherLanguageName(Language lang) { return lang == Language::Persian ? "English" : "فارسی"; }

/*
 * Prints a disc's titles and chapters, finds the track that matches a list of wanted languages,
 * and finds the chapter a position falls in. Everything is asked of the plug-in on each call and
 * no state is kept here. Codes from the wanted list and from the tracks go through the same
 * conversion before they are compared.
 */
#include "host/disc_info.h"

#include <cctype>
#include <cstring>

namespace {

// ISO 639-2 codes (bibliographic and terminological) of the languages films are dubbed in
// most, to the two-letter codes a DVD's IFO holds.
const char *const kThreeLetter[][2] = {
    {"eng", "en"}, {"fre", "fr"}, {"fra", "fr"}, {"ger", "de"}, {"deu", "de"}, {"spa", "es"}, {"ita", "it"},
    {"por", "pt"}, {"dut", "nl"}, {"nld", "nl"}, {"jpn", "ja"}, {"chi", "zh"}, {"zho", "zh"}, {"kor", "ko"},
    {"rus", "ru"}, {"pol", "pl"}, {"cze", "cs"}, {"ces", "cs"}, {"slo", "sk"}, {"slk", "sk"}, {"hun", "hu"},
    {"swe", "sv"}, {"nor", "no"}, {"dan", "da"}, {"fin", "fi"}, {"ice", "is"}, {"isl", "is"}, {"gre", "el"},
    {"ell", "el"}, {"tur", "tr"}, {"heb", "he"}, {"ara", "ar"}, {"hin", "hi"}, {"tha", "th"}, {"ukr", "uk"},
    {"rum", "ro"}, {"ron", "ro"}, {"bul", "bg"}, {"hrv", "hr"}, {"srp", "sr"}, {"slv", "sl"}, {"cat", "ca"},
    {"baq", "eu"}, {"eus", "eu"}, {"glg", "gl"}, {"est", "et"}, {"lav", "lv"}, {"lit", "lt"}, {"vie", "vi"},
    {"ind", "id"}, {"may", "ms"}, {"msa", "ms"}, {"per", "fa"}, {"fas", "fa"}, {"tam", "ta"}, {"tel", "te"},
};

// Turns "GER" into "de". A code not in the table comes back merely lowercased, so it can still
// match the same code on the other side.
std::string two_letter(std::string code)
{
    for (char &c : code)
        c = char(tolower(static_cast<unsigned char>(c)));
    if (code.size() == 3)
        for (const auto &pair : kThreeLetter)
            if (code == pair[0])
                return pair[1];
    return code;
}

}  // namespace

void print_titles(InputPlugin *plugin, FILE *out)
{
    const int titles = plugin->CountTitles();
    if (titles == 0)
        return;
    fprintf(out, "titles=%d\n", titles);
    const int current = plugin->CurrentTitle();
    for (int i = 0; i < titles; ++i) {
        PlayerTitleInfo t;
        if (plugin->GetTitleInfo(i, &t))
            fprintf(out, "title=%d length_ms=%d chapters=%d tracks=%d%s\n", int(t.Number), int(t.Length),
                    int(t.Chapters), int(t.Tracks), i == current ? " current=1" : "");
    }
    for (int c = 0; c < plugin->CountChapters(); ++c)
        fprintf(out, "chapter=%d start_ms=%d\n", c + 1, int(plugin->ChapterStart(c)));
}

std::string track_language(InputPlugin *plugin, int index)
{
    char lang[4] = {};
    return plugin->GetTrackLanguage(index, lang, sizeof lang) ? std::string(lang) : std::string();
}

int track_for_languages(InputPlugin *plugin, const std::string &languages)
{
    size_t from = 0;
    while (from <= languages.size()) {
        size_t comma = languages.find(',', from);
        if (comma == std::string::npos)
            comma = languages.size();
        const std::string want = two_letter(languages.substr(from, comma - from));
        // The list's order outranks the tracks' order: "ger,en" against tracks en, de returns 1.
        // An empty item, as in "en,,fr", is skipped, since it would equal a track without a
        // language.
        for (int i = 0; !want.empty() && i < plugin->CountTracks(); ++i)
            if (two_letter(track_language(plugin, i)) == want)
                return i;
        from = comma + 1;
    }
    return -1;
}

int chapter_at(InputPlugin *plugin, long ms)
{
    const int count = plugin->CountChapters();
    int at = 0;
    // Counts the chapters begun by ms, taking the starts as ascending: with starts 0, 60000 and
    // 120000, ms 60000 gives 2. The at == 0 test yields chapter 1 even when ms precedes the first
    // start.
    while (at < count && (at == 0 || plugin->ChapterStart(at) <= ms))
        ++at;
    return at;
}

// Two-letter language codes to the three-letter codes streams report.
#include <cstring>

#include "formats/sub/context.h"

namespace kl::subt {

namespace {

// Maps a language code by a linear scan over a constant table, with a fixed fallback when no row
// matches. The table is read-only and the lookup keeps no state, so calls need no set-up or order.
// Results point to static storage, so callers may keep them but must not free them.
struct LangRow {
    // Two letters and the terminating NUL; the lookup compares just the letters.
    char two[3];
    // Needs its NUL, since language_of hands this array out as a C string.
    char three[4];
};

// Row order matters only if a two-letter code is repeated, as the first match wins. Many rows hold
// the bibliographic code, such as "ger" for "de" and "fre" for "fr", not "deu" or "fra".
constexpr LangRow kLanguages[] = {
    {"aa", "aar"}, {"ab", "abk"}, {"af", "afr"}, {"sq", "alb"}, {"am", "amh"}, {"ar", "ara"}, {"hy", "arm"},
    {"as", "asm"}, {"ae", "ave"}, {"ay", "aym"}, {"az", "aze"}, {"ba", "bak"}, {"eu", "baq"}, {"be", "bel"},
    {"bn", "ben"}, {"bh", "bih"}, {"bi", "bis"}, {"bs", "bos"}, {"br", "bre"}, {"bg", "bul"}, {"my", "bur"},
    {"ca", "cat"}, {"ch", "cha"}, {"ce", "che"}, {"zh", "chi"}, {"cu", "chu"}, {"cv", "chv"}, {"kw", "cor"},
    {"co", "cos"}, {"cs", "cze"}, {"da", "dan"}, {"nl", "dut"}, {"dz", "dzo"}, {"en", "eng"}, {"eo", "epo"},
    {"et", "est"}, {"fo", "fao"}, {"fj", "fij"}, {"fi", "fin"}, {"fr", "fre"}, {"fy", "fry"}, {"ka", "geo"},
    {"de", "ger"}, {"gd", "gla"}, {"ga", "gle"}, {"gl", "glg"}, {"gv", "glv"}, {"el", "ell"}, {"gn", "grn"},
    {"gu", "guj"}, {"he", "heb"}, {"hz", "her"}, {"hi", "hin"}, {"ho", "hmo"}, {"hu", "hun"}, {"is", "ice"},
    {"iu", "iku"}, {"ie", "ile"}, {"ia", "ina"}, {"id", "ind"}, {"ik", "ipk"}, {"it", "ita"}, {"jv", "jav"},
    {"ja", "jpn"}, {"kl", "kal"}, {"kn", "kan"}, {"ks", "kas"}, {"kk", "kaz"}, {"km", "khm"}, {"ki", "kik"},
    {"rw", "kin"}, {"ky", "kir"}, {"kv", "kom"}, {"ko", "kor"}, {"kr", "kau"}, {"kj", "kua"}, {"ku", "kur"},
    {"lo", "lao"}, {"la", "lat"}, {"lv", "lav"}, {"ln", "lin"}, {"lt", "lit"}, {"lb", "ltz"}, {"mk", "mac"},
    {"mh", "mah"}, {"ml", "mal"}, {"mi", "mao"}, {"mr", "mar"}, {"ms", "may"}, {"mg", "mlg"}, {"mt", "mlt"},
    {"mo", "mol"}, {"mn", "mon"}, {"na", "nau"}, {"nv", "nav"}, {"nr", "nbl"}, {"nd", "nde"}, {"ng", "ndo"},
    {"ne", "nep"}, {"no", "nor"}, {"nn", "nno"}, {"nb", "nob"}, {"ny", "nya"}, {"oc", "oci"}, {"or", "ori"},
    {"om", "orm"}, {"od", "osd"}, {"os", "oss"}, {"pa", "pan"}, {"fa", "per"}, {"pi", "pli"}, {"pl", "pol"},
    {"pt", "por"}, {"ps", "pus"}, {"qu", "que"}, {"rm", "roh"}, {"ro", "rum"}, {"rn", "run"}, {"ru", "rus"},
    {"sg", "sag"}, {"sa", "san"}, {"sr", "scc"}, {"hr", "scr"}, {"si", "sin"}, {"sk", "slo"}, {"sl", "slv"},
    {"se", "sme"}, {"sm", "smo"}, {"sn", "sna"}, {"sd", "snd"}, {"so", "som"}, {"st", "sot"}, {"es", "spa"},
    {"sc", "srd"}, {"ss", "ssw"}, {"su", "sun"}, {"sw", "swa"}, {"sv", "swe"}, {"ty", "tah"}, {"ta", "tam"},
    {"tt", "tat"}, {"te", "tel"}, {"tg", "tgk"}, {"tl", "tgl"}, {"th", "tha"}, {"bo", "tib"}, {"ti", "tir"},
    {"to", "ton"}, {"tn", "tsn"}, {"ts", "tso"}, {"tr", "tur"}, {"tk", "tuk"}, {"tw", "twi"}, {"ug", "uig"},
    {"uk", "ukr"}, {"ur", "urd"}, {"uz", "uzb"}, {"vi", "vie"}, {"vo", "vol"}, {"cy", "wel"}, {"wo", "wol"},
    {"xh", "xho"}, {"yi", "yid"}, {"yo", "yor"}, {"za", "zha"}, {"zu", "zul"},
};

}  // namespace

// Reads exactly two bytes, so `two` needs no terminator but must not be null. The match is
// case-sensitive: "en" gives "eng", while "EN" matches no row. Iterating by reference matters,
// because a copied row would leave the returned pointer dangling.
const char *language_of(const char two[2]) {
    for (const LangRow &row : kLanguages)
        if (row.two[0] == two[0] && row.two[1] == two[1]) return row.three;
    // The ISO 639-2 code for an undetermined language, also the result for two zero bytes; callers
    // never get null.
    return "und";
}

}  // namespace kl::subt

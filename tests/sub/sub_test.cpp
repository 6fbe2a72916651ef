// Subtitle family behaviour on small built files: every format's cue times
// and delivered texts, detection, cutting to the caller's capacity, seek,
// entry-point contracts, hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/sub/sub_fixture.h"
#include "tests/support/faults.h"

namespace {

// The library counts time in units of 100 ns, so 1 ms is 10000 of them. The tables below hold
// milliseconds and are multiplied by this when compared: 1500 ms becomes 15000000.
constexpr uint64_t kMs = 10000;

// The hint travels as the bit pattern of a float inside a uint32_t, not as a converted number:
// 25.0f becomes 0x41C80000. A cast would pass the integer 25, whose bits are a float next to 0.
uint32_t fps_hint(float fps) {
    uint32_t bits;
    std::memcpy(&bits, &fps, 4);
    return bits;
}

// One expected entry, in milliseconds. The text is a C string, so an expected text cannot hold a
// NUL byte.
struct Want {
    uint64_t start_ms, end_ms;
    const char *text;
};

// A file written out in the source with all that stream 0 must deliver. The fps goes in as the
// hint for each format; the default of 0 is no usable rate, so a MicroDVD case needs either a
// value here or a rate line in its file.
struct FormatCase {
    const char *name;
    std::string file;
    uint32_t format;
    std::vector<Want> cues;  // every entry of stream 0, empty ones included
    float fps = 0;
};

class SubFormats : public ::testing::TestWithParam<FormatCase> {};

// The list is compared whole, so an entry too many fails as much as a missing one. A change to how
// gaps or the closing entry are built shows up here in several formats at once.
TEST_P(SubFormats, DeliversEveryEntry) {
    const FormatCase &fc = GetParam();
    uint32_t hint = fps_hint(fc.fps);
    kt::SubFile f(kt::bytes_of(fc.file), &hint);
    ASSERT_NE(f.h, nullptr) << f.err;
    EXPECT_EQ(f.info.format, fc.format);
    std::vector<kt::SubCue> got = kt::read_all(f.h);
    ASSERT_EQ(got.size(), fc.cues.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, fc.cues[i].start_ms * kMs) << i;
        EXPECT_EQ(got[i].end, fc.cues[i].end_ms * kMs) << i;
        EXPECT_EQ(got[i].text, fc.cues[i].text) << i;
    }
    // max_text_len is what a caller sizes its buffer by, so it must be an upper bound for the
    // entries of the stream. It need not be reached.
    ssubs_info si;
    ASSERT_EQ(ssub_get_info(f.h, 0, &si), 0);
    for (const kt::SubCue &c : got) EXPECT_LE(c.text.size(), si.max_text_len);
}

// SubRip, MicroDVD, MPSub, SubViewer and SSA fill gaps with a line break entry and close with one
// of length 0: cues at 1-2 s and 3-4.5 s give five entries. SAMI and TTML lead in with an empty
// text, and TTML leaves later gaps without an entry. In MicroDvdRateLine frame 10 at 10 fps is 1
// s, and after the second rate line frame 60 at 20 fps is 3 s. MPSub delays count from the end
// before: A ends at 3 s, so B starts at 3 + 1 = 4 s.
const FormatCase kFormats[] = {
    {"SrtGapsAndSeparators",
     "1\r\n00:00:01.000 --> 00:00:02,000\r\nOne\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,500\r\nTwo\r\n",
     SSUB_FMT_SUBRIP,
     {{0, 1000, "\r\n"}, {1000, 2000, "One\r\n"}, {2000, 3000, "\r\n"}, {3000, 4500, "Two\r\n"},
      {4500, 4500, "\r\n"}}},
    {"SrtTextToEndOfFile", "1\n00:00:00,000 --> 00:00:01,000\nlast", SSUB_FMT_SUBRIP,
     {{0, 1000, "last"}, {1000, 1000, "\r\n"}}},
    {"SrtNoNumbersMinutesBlankInsideNuls",
     "00:01,000 --> 00:02,000\nno number\n\n2\n00:00:03,000 --> 00:00:04,000\nfirst\n\nafter\n\n"
     "3\n00:00:05,000 --> 00:00:06,000\npad" + std::string("\0\0\n", 3),
     SSUB_FMT_SUBRIP,
     {{0, 1000, "\r\n"}, {1000, 2000, "no number\n"}, {2000, 3000, "\r\n"}, {3000, 4000, "first\n\nafter\n"},
      {4000, 5000, "\r\n"}, {5000, 6000, "pad\n"}, {6000, 6000, "\r\n"}}},
    {"SrtCrOnly", "1\r00:00:01,000 --> 00:00:02,000\rA\rB\r\r", SSUB_FMT_SUBRIP,
     {{0, 1000, "\r\n"}, {1000, 2000, "A\rB\r"}, {2000, 2000, "\r\n"}}},
    {"MicroDvdHintAndCodes", "{25}{50}Hello|World\n{100}{125}{y:i}Italic|{C:$0000FF}Blue|\n", SSUB_FMT_MICRODVD,
     {{0, 1000, "\r\n"}, {1000, 2000, "Hello\r\nWorld"}, {2000, 4000, "\r\n"}, {4000, 5000, "Italic\r\nBlue|"},
      {5000, 5000, "\r\n"}},
     25.0f},
    {"MicroDvdRateLine", "{1}{1}10\n{10}{20}A\n{1}{1}20\n{60}{80}B\n", SSUB_FMT_MICRODVD,
     {{0, 1000, "\r\n"}, {1000, 2000, "A"}, {2000, 3000, "\r\n"}, {3000, 4000, "B"}, {4000, 4000, "\r\n"}},
     0.0f},
    {"MpSubDelaysAddUp", "FORMAT=TIME\n\n1 2\nA\n\n1 2\nB\nC\n\n1 2\nD", SSUB_FMT_MPSUB,
     {{0, 1000, "\r\n"}, {1000, 3000, "A\n"}, {3000, 4000, "\r\n"}, {4000, 6000, "B\nC\n"}, {6000, 7000, "\r\n"},
      {7000, 9000, "D"}, {9000, 9000, "\r\n"}}},
    {"MpSubFrames", "FORMAT=25\n\n25 50\nA\n", SSUB_FMT_MPSUB,
     {{0, 1000, "\r\n"}, {1000, 3000, "A\n"}, {3000, 3000, "\r\n"}}},
    // The fraction is hundredths: 44.40 is 44.400 s. LF line ends end the text too.
    {"SubViewerHundredthsBrLf",
     "[INFORMATION]\n[END INFORMATION]\n00:00:41.00,00:00:44.40\nOne[br]Two\n\n00:00:44.40,00:00:45.5\nEnd[br]\n",
     SSUB_FMT_SUBVIEWER,
     {{0, 41000, "\r\n"}, {41000, 44400, "One\r\nTwo"}, {44400, 45500, "End[br]"}, {45500, 45500, "\r\n"}}},
    {"SamiSpecExample",
     "<SAMI><BODY><SYNC Start=1000><P Class=ENUSCC>Hello<br>World\n<SYNC Start=3000><P Class=ENUSCC>&nbsp;"
     "</BODY></SAMI>",
     SSUB_FMT_SAMI,
     {{0, 1000, ""}, {1000, 3000, "Hello\r\nWorld"}, {3000, 3000, " "}}},
    {"SamiSameStartSortedComment",
     "<SAMI><SYNC Start=3000><P>c<!-- x -->d<SYNC Start=1000><P>a<SYNC Start=1000><P>b</SAMI>", SSUB_FMT_SAMI,
     {{0, 1000, ""}, {1000, 1010, "a"}, {1010, 3000, "b"}, {3000, 3000, "cd"}}},
    {"SamiDefaultClassAndUnterminated", "<SAMI><SYNC Start=500>bare text<SYNC Start=900><P Class=X>open <b",
     SSUB_FMT_SAMI, {{0, 500, ""}, {500, 500, "bare text"}}},
    {"SsaFieldsOverridesSorted",
     "[Script Info]\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
     "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,{\\an8}Top\\Nline\n"
     "Dialogue: 0,0:00:01.50,0:00:03.00,Default,,0,0,0,,Hello, a, b\n"
     "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0\n"
     "Dialogue: 0,0:00:07.00,0:00:08.00,Default,,0,0,0,,{open last",
     SSUB_FMT_SSA,
     // The line without every field before its Text is no cue.
     {{0, 1500, "\r\n"}, {1500, 3000, "Hello, a, b"}, {3000, 4000, "Top\r\nline"}, {7000, 8000, "{open last"},
      {8000, 8000, "\r\n"}}},
    {"TtmlQuotesClockOffsetLines",
     "<?xml version='1.0'?>\n<tt xml:lang='en'><body><div>\n"
     "<p begin='00:00:01.500' end=\"00:00:03.00\">Two\nlines</p>\n"
     "<p begin=\"4s\" dur=\"500ms\">x&nbsp;y</p>\n</div></body></tt>\n",
     SSUB_FMT_TTML,
     {{0, 1500, ""},
      {1500, 3000, "<p begin='00:00:01.500' end=\"00:00:03.00\">Two\r\nlines</p>"},
      {4000, 4500, "<p begin=\"4s\" dur=\"500ms\">x y</p>"}}},
    // Times count from the div's begin; a p with an end only begins with
    // its div; an untimed p is no cue; m and f units (30 fps by default).
    {"TtmlDivBeginAndUntimed",
     "<?xml?><tt><body><div begin=\"10s\"><p end=\"1s\">a</p><p>untimed</p>"
     "<p begin=\"0.05m\" dur=\"15f\">b</p></div></body></tt>",
     SSUB_FMT_TTML,
     {{0, 10000, ""}, {10000, 11000, "<p end=\"1s\">a</p>"}, {13000, 13500, "<p begin=\"0.05m\" dur=\"15f\">b</p>"}}},
    // Karaoke: timed spans are part of their p's entry (the whole markup),
    // counted from the p's begin. A p without an end reaches its last
    // span's end; an untimed p runs from its first span to its last.
    {"TtmlKaraokeSpans",
     "<?xml?><tt><body><div>"
     "<p begin=\"1s\" end=\"4s\"><span begin=\"0s\" end=\"1s\">Twin</span><span begin=\"1s\" end=\"5s\">kle</span></p>"
     "<p begin=\"5s\"><span begin=\"0.5s\" end=\"1s\">a</span><span begin=\"1s\" dur=\"2s\">b</span></p>"
     "<div begin=\"10s\"><p><span begin=\"1s\" end=\"2s\">x</span> <span begin=\"2s\" end=\"4s\">y</span></p>"
     "<p><span>untimed</span></p></div></div></body></tt>",
     SSUB_FMT_TTML,
     {{0, 1000, ""},
      {1000, 4000, "<p begin=\"1s\" end=\"4s\"><span begin=\"0s\" end=\"1s\">Twin</span><span begin=\"1s\" end=\"5s\">kle</span></p>"},
      {5000, 8000, "<p begin=\"5s\"><span begin=\"0.5s\" end=\"1s\">a</span><span begin=\"1s\" dur=\"2s\">b</span></p>"},
      {11000, 14000, "<p><span begin=\"1s\" end=\"2s\">x</span> <span begin=\"2s\" end=\"4s\">y</span></p>"}}},
    // timeContainer="seq": each child's times count from the end of the
    // one before (a div's end: its own, else its content's last end), on
    // body, div and p (its spans).
    {"TtmlSequences",
     "<?xml?><tt><body timeContainer=\"seq\">"
     "<div timeContainer=\"seq\"><p dur=\"2s\">A</p><p dur=\"3s\">B</p><p begin=\"1s\" dur=\"1s\">C</p></div>"
     "<div dur=\"5s\"><p begin=\"1s\" end=\"2s\">D</p></div>"
     "<div><p timeContainer=\"seq\" begin=\"1s\"><span dur=\"1s\">e</span><span dur=\"2s\">f</span></p></div>"
     "<div><p end=\"1s\">G</p></div></body></tt>",
     SSUB_FMT_TTML,
     {{0, 2000, "<p dur=\"2s\">A</p>"},
      {2000, 5000, "<p dur=\"3s\">B</p>"},
      {6000, 7000, "<p begin=\"1s\" dur=\"1s\">C</p>"},
      {8000, 9000, "<p begin=\"1s\" end=\"2s\">D</p>"},
      {13000, 16000, "<p timeContainer=\"seq\" begin=\"1s\"><span dur=\"1s\">e</span><span dur=\"2s\">f</span></p>"},
      {16000, 17000, "<p end=\"1s\">G</p>"}}},
};

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores; gtest refuses other names.
INSTANTIATE_TEST_SUITE_P(Built, SubFormats, ::testing::ValuesIn(kFormats),
                         [](const auto &info) { return std::string(info.param.name); });

// The fixtures of other writers' layouts: format, encoding, languages and
// every entry of the first stream.
TEST(SubFixtures, LayoutsOfOtherWriters) {
    // The start tags in basic.ttml are broken over lines with CRLF, and a TTML entry is the markup
    // of its p as written, so the expected texts repeat the line break and the indent. The one
    // digit left open is the first of each ttml string.
    const std::string pt = "<p\r\n        begin=\"00:00:0";
    // The cases below keep pointers into these strings through c_str(), so the array has to stay
    // alive and unchanged until the loop is done.
    const std::string ttml[] = {
        pt + "1.000\"\r\n        end=\"00:00:02.500\"><span region=\"Default\">Hello world</span></p>",
        pt + "4.000\"\r\n        end=\"00:00:06.000\"><span region=\"Default\">Two lines<br/>second line</span></p>",
        pt + "6.000\"\r\n        end=\"00:00:07.250\"><span region=\"Default\">Caf\xC3\xA9 \xE2\x82\xAC</span></p>"};
    // A format of 0 stands for a file that gives no handle; its encoding, languages and cues are
    // then not looked at. The number of languages is also the number of streams expected, while
    // cues describe the first stream alone.
    struct Case {
        const char *file;
        int32_t err;
        uint32_t format, encoding;
        std::vector<const char *> languages;
        std::vector<Want> cues;
    } cases[] = {
        {"cr.srt", 0, SSUB_FMT_SUBRIP, KELOFF_TEXT_UTF8, {"und"},
         {{0, 1000, "\r\n"}, {1000, 2500, "Hello <i>world</i>\r"}, {2500, 4000, "\r\n"},
          {4000, 6000, "Two lines\rsecond line\r"}, {6000, 7250, "Caf\xC3\xA9 \xE2\x82\xAC\r"}, {7250, 7250, "\r\n"}}},
        {"odd.srt", 0, SSUB_FMT_SUBRIP, KELOFF_TEXT_UTF8, {"und"},
         {{0, 1000, "\r\n"}, {1000, 2000, "no number\n"}, {2000, 3000, "\r\n"}, {3000, 4000, "first\n\nafter blank\n"},
          {4000, 5000, "\r\n"}, {5000, 6000, "padded\n"}, {6000, 6000, "\r\n"}}},
        {"cp1251.srt", 0, SSUB_FMT_SUBRIP, KELOFF_TEXT_8BIT, {"und"},
         {{0, 1000, "\r\n"}, {1000, 2000, "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0\r\n"}, {2000, 3000, "\r\n"},
          {3000, 4500, "\xD1\xFA\xE5\xF8\xFC \xE6\xE5 \xE5\xF9\xB8\r\n"}, {4500, 4500, "\r\n"}}},
        {"lf.subviewer", 0, SSUB_FMT_SUBVIEWER, KELOFF_TEXT_UTF8, {"und"},
         {{0, 1000, "\r\n"}, {1000, 2000, "A"}, {2000, 3000, "\r\n"}, {3000, 4000, "B"}, {4000, 4000, "\r\n"}}},
        {"two_class.smi", 0, SSUB_FMT_SAMI, KELOFF_TEXT_UTF8, {"eng", "spa"},
         {{0, 1000, ""}, {1000, 2000, "Hello"}, {2000, 2000, " "}}},
        {"styles.ass", 0, SSUB_FMT_SSA, KELOFF_TEXT_UTF8, {"und"},
         {{0, 1500, "\r\n"}, {1500, 3000, "Hello, with, commas"}, {3000, 4000, "Top\r\nline"},
          {5000, 6000, "leading space"}, {7000, 8000, "last"}, {8000, 8000, "\r\n"}}},
        {"basic.ttml", 0, SSUB_FMT_TTML, KELOFF_TEXT_UTF8, {"und"},
         {{0, 1000, ""},
          {1000, 2500, ttml[0].c_str()}, {4000, 6000, ttml[1].c_str()}, {6000, 7250, ttml[2].c_str()}}},
        {"dfxp.ttml", 0, SSUB_FMT_TTML, KELOFF_TEXT_UTF8, {"ita"},
         {{0, 500, ""}, {500, 1250, "<p begin=\"0.5s\" end=\"1.25s\" style=\"s1\">Ciao<br/>mondo</p>"},
          {2000, 3500, "<p begin=\"00:00:02.00\" dur=\"00:00:01.5\">Arrivederci</p>"}}},
        {"karaoke.ttml", 0, SSUB_FMT_TTML, KELOFF_TEXT_UTF8, {"eng"},
         {{0, 1000, ""},
          {1000, 3000, "<p begin=\"00:00:01.000\" end=\"00:00:03.000\"><span begin=\"0s\" end=\"0.5s\">Twin</span>"
                       "<span begin=\"0.5s\" end=\"1s\">kle, </span><span begin=\"1s\" end=\"2s\">twinkle</span></p>"},
          {4000, 6500, "<p begin=\"4s\"><span begin=\"0s\" end=\"1s\">little</span> <span begin=\"1s\" end=\"2.5s\">star</span></p>"},
          {7000, 9000, "<p><span begin=\"7s\" end=\"7.5s\">How</span> <span begin=\"7.5s\" end=\"8s\">I</span> "
                       "<span begin=\"8s\" end=\"9s\">wonder</span></p>"},
          {10000, 11000, "<p dur=\"1s\">Up above</p>"},
          {11000, 12500, "<p dur=\"1.5s\">the world</p>"},
          {13000, 14000, "<p begin=\"0.5s\" dur=\"1s\">so high</p>"}}},
        {"basic.vtt", SSUB_ERR_FORMAT, 0, 0, {}, {}},
        {"utf32.srt", SSUB_ERR_FORMAT, 0, 0, {}, {}},
    };
    for (const Case &c : cases) {
        kt::SubFile f(kt::read_data_file(std::string("sub/") + c.file));
        EXPECT_EQ(f.err, c.err) << c.file;
        // Has to come before the fields of info are compared: a refused file ends its round here,
        // and just err has been checked for it.
        ASSERT_EQ(f.h != nullptr, c.format != 0) << c.file;
        if (!f.h) continue;
        EXPECT_EQ(f.info.format, c.format) << c.file;
        EXPECT_EQ(f.info.encoding, c.encoding) << c.file;
        ASSERT_EQ(f.info.streams, c.languages.size()) << c.file;
        for (uint32_t i = 0; i < f.info.streams; ++i) {
            ssubs_info si;
            ASSERT_EQ(ssub_get_info(f.h, i, &si), 0);
            EXPECT_STREQ(si.language, c.languages[i]) << c.file;
        }
        std::vector<kt::SubCue> got = kt::read_all(f.h);
        ASSERT_EQ(got.size(), c.cues.size()) << c.file;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, c.cues[i].start_ms * kMs) << c.file << " " << i;
            EXPECT_EQ(got[i].end, c.cues[i].end_ms * kMs) << c.file << " " << i;
            // The bytes are compared as delivered. For cp1251.srt that means the file's own 8-bit
            // codes, since such text is passed on and only reported as KELOFF_TEXT_8BIT, not
            // converted to UTF-8.
            EXPECT_EQ(got[i].text, c.cues[i].text) << c.file << " " << i;
        }
    }
}

// Damaged and cut-short timing lines, per format. A line that does not
// parse to its end (a wrong separator, a missing field, an end before its
// start) is no cue: the cues before and after it stay as they are, and the
// text under it is not shown. A timing the file ends in (a file cut short)
// is no cue either. What real files need still reads: SubRip without
// milliseconds, with minutes:seconds or position coordinates.
struct DamagedCase {
    // The list holds just starts and texts, so a case says which cues survive and where, not how
    // gaps are filled. The fps matters to the MicroDVD rows, which give 25.
    const char *name;
    std::string file;
    std::vector<std::pair<uint64_t, const char *>> cues;  // the entries with text: start (ms) and text
    float fps = 0;
};

class SubDamaged : public ::testing::TestWithParam<DamagedCase> {};

// Checks both halves of the rule: the damaged line yields no text, and its neighbours keep their
// start times. Ends are not compared with the table, but none may lie before its start.
TEST_P(SubDamaged, IsNoCueAndLeavesTheOthers) {
    const DamagedCase &dc = GetParam();
    uint32_t hint = fps_hint(dc.fps);
    kt::SubFile f(kt::bytes_of(dc.file), &hint);
    ASSERT_NE(f.h, nullptr) << f.err;
    std::vector<std::pair<uint64_t, std::string>> got;
    for (const kt::SubCue &c : kt::read_all(f.h)) {
        EXPECT_LE(c.start, c.end) << c.text;
        // Drops the fillers, which are an empty text or a lone CRLF depending on the format. A cue
        // that really held nothing but CRLF would be dropped too, so no case can test for one.
        if (!c.text.empty() && c.text != "\r\n") got.emplace_back(c.start / kMs, c.text);
    }
    // The table has const char pointers. They are turned into strings first, since comparing the
    // pairs directly would compare addresses instead of texts.
    std::vector<std::pair<uint64_t, std::string>> want;
    for (const auto &c : dc.cues) want.emplace_back(c.first, c.second);
    EXPECT_EQ(got, want);
}

// The line takes the place of the second cue's timing, after its number and before its text
// "broken". A line that parses should start at 3 s, between the neighbours at 1 s and 5 s, to
// match kAllThree.
std::string srt_with(const std::string &line) {
    return "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n2\n" + line + "\nbroken\n\n3\n00:00:05,000 --> 00:00:06,000\nthird\n";
}
// MicroDVD has timing and text on one line, so the argument brings its own text. At the 25 fps the
// cases use, frame 25 is 1 s and frame 125 is 5 s.
std::string microdvd_with(const std::string &line) { return "{25}{50}first\n" + line + "\n{125}{150}third\n"; }
// The third cue has no time of its own, just a delay of 1 s after the cue before. With a good "1
// 1" in the middle, that one runs from 3 s to 4 s and the third starts at 5 s; with a damaged line
// the third follows the first, which ends at 2 s, and starts at 3 s.
std::string mpsub_with(const std::string &line) {
    return "FORMAT=TIME\n\n1 1\nfirst\n\n" + line + "\nbroken\n\n1 1\nthird\n";
}
// The text "broken" stands on the line below the timing, as in srt_with, so a refused timing must
// take that line with it or it would be added to "first".
std::string subviewer_with(const std::string &line) {
    return "[INFORMATION]\n[END INFORMATION]\n00:00:01.00,00:00:02.00\nfirst\n\n" + line +
           "\nbroken\n\n00:00:05.00,00:00:06.00\nthird\n";
}
// The argument is a whole Dialogue line with its text. The Format line has ten fields with Text
// last, so a complete line needs nine commas before its text; SsaFieldsMissing stops short of
// that.
std::string ssa_with(const std::string &line) {
    return "[Script Info]\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
           "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,first\n" + line +
           "\nDialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,third\n";
}
// The argument is a whole p element. Its neighbours have absolute times in a div without a begin,
// so they stay at 1 s and 5 s whatever is put between them.
std::string ttml_with(const std::string &p) {
    return "<?xml version=\"1.0\"?>\n<tt><body><div>\n<p begin=\"1s\" end=\"2s\">first</p>\n" + p +
           "\n<p begin=\"5s\" end=\"6s\">third</p>\n</div></body></tt>\n";
}
// Just the SYNC tag is replaced; the paragraph "broken" stays behind it. When the tag has no start
// time, that paragraph must vanish and not run on into "first".
std::string sami_with(const std::string &sync) {
    return "<SAMI><BODY><SYNC Start=1000><P>first\n" + sync + "<P>broken\n<SYNC Start=5000><P>third\n</BODY></SAMI>";
}

// For the SubRip rows alone, whose texts keep the file's LF. The other formats deliver "first"
// without it, or the whole markup, and so spell out their own lists.
const std::vector<std::pair<uint64_t, const char *>> kFirstThird = {{1000, "first\n"}, {5000, "third\n"}};
const std::vector<std::pair<uint64_t, const char *>> kAllThree = {{1000, "first\n"}, {3000, "broken\n"}, {5000, "third\n"}};

// Copies kFirstThird and kAllThree when it is initialised, so it must stay below them: variables
// of one file are set up in the order of their definition, and before that the lists would be
// empty. The rows ending in Kept show that each frame around the damage does give three cues when
// its line is good, so a missing cue in the others comes from the damage.
const DamagedCase kDamaged[] = {
    // SubRip: a line with "-->" that does not parse, or a number line that
    // no timing line follows, ends the cue before it; its text is skipped.
    {"SrtEndCutShort", srt_with("00:00:03,000 --> 00:00:0"), kFirstThird},
    {"SrtNoEnd", srt_with("00:00:03,000 -->"), kFirstThird},
    {"SrtBadDigit", srt_with("00:00:0x,000 --> 00:00:04,000"), kFirstThird},
    {"SrtEndBeforeStart", srt_with("00:00:03,000 --> 00:00:02,000"), kFirstThird},
    {"SrtJunkAfterEnd", srt_with("00:00:03,000 --> 00:00:04,000,5"), kFirstThird},
    {"SrtNoArrow", srt_with("00:00:03,000 -- 00:00:04,000"), kFirstThird},
    {"SrtNoMilliseconds", srt_with("00:00:03 --> 00:00:04"), kAllThree},
    {"SrtMinutesSeconds", srt_with("00:03,000 --> 00:04,000"), kAllThree},
    {"SrtShortFields", srt_with("0:0:3,000 --> 0:0:4,000"), kAllThree},
    {"SrtCoordinates", srt_with("00:00:03.000 --> 00:00:04,000  X1:100 X2:200 Y1:10 Y2:20"), kAllThree},
    // Cut short: a timing line, a number line or part of one at the end.
    {"SrtCutInTiming", "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n2\n00:00:03,000 --> 00:00:04,0", {{1000, "first\n"}}},
    {"SrtCutAfterNumber", "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n2\n00:00:0", {{1000, "first\n"}}},
    {"SrtCutInNumber", "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n2", {{1000, "first\n"}}},
    {"MicroDvdEndCutShort", microdvd_with("{75}{10"), {{1000, "first"}, {5000, "third"}}, 25},
    {"MicroDvdEndBeforeStart", microdvd_with("{75}{50}broken"), {{1000, "first"}, {5000, "third"}}, 25},
    {"MicroDvdKept", microdvd_with("{75}{100}broken"), {{1000, "first"}, {3000, "broken"}, {5000, "third"}}, 25},
    {"MicroDvdCutAfterTiming", "{25}{50}first\n{75}{100}", {{1000, "first"}}, 25},
    // MPSub times follow from the cue before: a damaged one shifts nothing
    // but its own.
    {"MpSubNoDuration", mpsub_with("1 x"), {{1000, "first\n"}, {3000, "third\n"}}},
    {"MpSubKept", mpsub_with("1 1"), {{1000, "first\n"}, {3000, "broken\n"}, {5000, "third\n"}}},
    {"MpSubCutInTiming", "FORMAT=TIME\n\n1 1\nfirst\n\n1 1", {{1000, "first\n"}}},
    {"SubViewerEndCutShort", subviewer_with("00:00:03.00,00:00:0"), {{1000, "first"}, {5000, "third"}}},
    {"SubViewerEndBeforeStart", subviewer_with("00:00:03.00,00:00:02.00"), {{1000, "first"}, {5000, "third"}}},
    {"SubViewerKept", subviewer_with("00:00:03.00,00:00:04.00"), {{1000, "first"}, {3000, "broken"}, {5000, "third"}}},
    {"SubViewerCutInTiming", "[INFORMATION]\n00:00:01.00,00:00:02.00\nfirst\n\n00:00:03.00,00:00:04.5",
     {{1000, "first"}}},
    // SSA/ASS: every field before Text, times that parse, an end not
    // before the start.
    {"SsaFieldsMissing", ssa_with("Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0"), {{1000, "first"}, {5000, "third"}}},
    {"SsaEndCutShort", ssa_with("Dialogue: 0,0:00:03.00,0:00:0"), {{1000, "first"}, {5000, "third"}}},
    {"SsaEndBeforeStart", ssa_with("Dialogue: 0,0:00:03.00,0:00:02.00,Default,,0,0,0,,broken"),
     {{1000, "first"}, {5000, "third"}}},
    {"SsaKept", ssa_with("Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,broken"),
     {{1000, "first"}, {3000, "broken"}, {5000, "third"}}},
    {"SsaCutBeforeText",
     "[Script Info]\n[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,first\nDialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,",
     {{1000, "first"}}},
    // TTML: a time that is no time expression, an end before the begin, a
    // start tag the file ends in.
    {"TtmlBadTime", ttml_with("<p begin=\"3s\" end=\"x\">broken</p>"),
     {{1000, "<p begin=\"1s\" end=\"2s\">first</p>"}, {5000, "<p begin=\"5s\" end=\"6s\">third</p>"}}},
    {"TtmlEndBeforeBegin", ttml_with("<p begin=\"3s\" end=\"2s\">broken</p>"),
     {{1000, "<p begin=\"1s\" end=\"2s\">first</p>"}, {5000, "<p begin=\"5s\" end=\"6s\">third</p>"}}},
    {"TtmlSpanEndBeforeBegin", ttml_with("<p><span begin=\"3s\" end=\"2s\">broken</span></p>"),
     {{1000, "<p begin=\"1s\" end=\"2s\">first</p>"}, {5000, "<p begin=\"5s\" end=\"6s\">third</p>"}}},
    {"TtmlCutInTag", "<?xml?><tt><body><div><p begin=\"1s\" end=\"2s\">first</p><p begin=\"00:00:0",
     {{1000, "<p begin=\"1s\" end=\"2s\">first</p>"}}},
    // SAMI: a SYNC without a start time.
    {"SamiSyncWithoutStart", sami_with("<SYNC Start=x>"), {{1000, "first"}, {5000, "third"}}},
    {"SamiSyncCutShort", "<SAMI><BODY><SYNC Start=1000><P>first\n<SYNC Start=30", {{1000, "first"}}},
};

INSTANTIATE_TEST_SUITE_P(Lines, SubDamaged, ::testing::ValuesIn(kDamaged),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SubDetect, EncodingsAndRefusals) {
    // Handle and error are checked apart, because they don't always go together. A refused file
    // has no handle and an error; one that parses but holds no cue has no handle and 0; the cue of
    // length 0 at time 0 has a handle and still SSUB_ERR_FORMAT. As in the fixture table, a format
    // of 0 means no handle.
    struct Case {
        std::string bytes;
        int32_t err;
        uint32_t format, encoding;
    } cases[] = {
        {"WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nx\n", SSUB_ERR_FORMAT, 0, 0},
        {std::string("\xFF\xFE\0\0", 4) + "1\n00:00:01,000 --> 00:00:02,000\nx\n", SSUB_ERR_FORMAT, 0, 0},
        {"just some text without any timing\n", SSUB_ERR_FORMAT, 0, 0},
        {std::string(3000, '\x9c'), SSUB_ERR_FORMAT, 0, 0},
        {"\n\n\n \t \r\n", SSUB_ERR_FORMAT, 0, 0},
        // Short files are detected (no minimum length).
        {"1\n0:0:1,0 --> 0:0:2,0\nx", 0, SSUB_FMT_SUBRIP, KELOFF_TEXT_UTF8},
        {"1\n00:00:01,000 --> 00:00:02,000\nna\xEFve\n", 0, SSUB_FMT_SUBRIP, KELOFF_TEXT_8BIT},
        // Invalid bytes in the first tenth only: still UTF-8.
        {"\xE9\xE9\n" + std::string("1\n00:00:01,000 --> 00:00:02,000\n") + std::string(40, 'a') + "\xC3\xA9\xF0\x9F\x98\x80" +
             std::string(40, 'b') + "\n",
         0, SSUB_FMT_SUBRIP, KELOFF_TEXT_UTF8},
        // Parses, but no cue: null with 0.
        {"1\n00:00:01,000 -->\n", 0, 0, 0},
        {"[Script Info]\n[Events]\nDialogue: x\n", 0, 0, 0},
        // A MicroDVD file without any frame rate is refused.
        {"{10}{20}no rate\n", SSUB_ERR_FORMAT, 0, 0},
        // A single cue at 0 lasting 0: the duration is 0.
        {"1\n00:00:00,000 --> 00:00:00,000\nx\n", SSUB_ERR_FORMAT, SSUB_FMT_SUBRIP, KELOFF_TEXT_UTF8},
    };
    for (const Case &c : cases) {
        kt::SubFile f(kt::bytes_of(c.bytes));
        EXPECT_EQ(f.err, c.err) << c.bytes;
        // The table's format decides whether a handle is due, so err alone never does.
        EXPECT_EQ(f.h != nullptr, c.format != 0) << c.bytes;
        if (f.h) {
            EXPECT_EQ(f.info.format, c.format);
            EXPECT_EQ(f.info.encoding, c.encoding);
        }
    }
}

TEST(SubDetect, MicroDvdHintsThatAreNoRate) {
    // The file has no rate line, so the hint would be its only rate. Zero, a negative value, NaN,
    // infinity and a huge value must each count as no hint, or frames would be divided by them.
    for (float fps : {0.0f, -25.0f, NAN, INFINITY, 1e30f}) {
        uint32_t hint = fps_hint(fps);
        kt::SubFile f(kt::bytes_of("{10}{20}x\n"), &hint);
        EXPECT_EQ(f.h, nullptr) << fps;
        EXPECT_EQ(f.err, SSUB_ERR_FORMAT) << fps;
    }
}

TEST(SubDetect, ExportedEncodingChecks) {
    // One file start per byte order mark, each followed by an "a" in that encoding. Four bytes are
    // enough for the answer.
    const uint8_t le[] = {0xFF, 0xFE, 'a', 0}, be[] = {0xFE, 0xFF, 0, 'a'}, u8[] = {0xEF, 0xBB, 0xBF, 'a'};
    EXPECT_EQ(ssub_findout_enctype(le, 4), uint32_t(KELOFF_TEXT_UTF16LE));
    EXPECT_EQ(ssub_findout_enctype(be, 4), uint32_t(KELOFF_TEXT_UTF16BE));
    EXPECT_EQ(ssub_findout_enctype(u8, 4), uint32_t(KELOFF_TEXT_UTF8));
    // 0xE9 and 0xE8 each open a three-byte sequence in UTF-8, but a space and an "m" follow, so
    // the text is not valid. The padding puts them at bytes 23 and 27 of 51, outside the first
    // tenth, where EncodingsAndRefusals shows that invalid bytes are let pass.
    std::string latin = std::string(20, 'a') + "caf\xE9 cr\xE8me " + std::string(20, 'b');
    EXPECT_EQ(ssub_check_utf8(reinterpret_cast<const uint8_t *>(latin.data()), uint32_t(latin.size())), 0);
    EXPECT_EQ(ssub_findout_enctype(reinterpret_cast<const uint8_t *>(latin.data()), uint32_t(latin.size())),
              uint32_t(KELOFF_TEXT_8BIT));
}

TEST(SubLanguages, SamiClassesAndTtml) {
    kt::SubFile sami(kt::read_data_file("sub/two_lang.smi"));
    ASSERT_NE(sami.h, nullptr);
    ASSERT_EQ(sami.info.streams, 3u);
    const char *langs[] = {"eng", "fre", "kor"};
    const char *texts[] = {"Hi", "Salut", "\xec\x95\x88\xeb\x85\x95"};
    for (uint32_t i = 0; i < 3; ++i) {
        ssubs_info si;
        ASSERT_EQ(ssub_get_info(sami.h, i, &si), 0);
        EXPECT_STREQ(si.language, langs[i]);
        std::vector<kt::SubCue> cues = kt::read_all(sami.h, i);
        // Entry 0 is the lead before the first cue, so the text to compare is entry 1. Without
        // this check a stream with the lead alone would be read past its end.
        ASSERT_GE(cues.size(), 2u);
        EXPECT_EQ(cues[1].text, texts[i]);  // each class's own paragraph
    }
    // An unknown code gives "und"; a later rule is still looked up.
    kt::SubFile rules(kt::bytes_of("<SAMI><STYLE><!-- .A { lang: xx-XX; } .B { Name: b; lang: de-DE; } --></STYLE>"
                                   "<SYNC Start=10><P Class=A>a<P Class=B>b<SYNC Start=20><P Class=A>x"
                                   "<P Class=B>y</SAMI>"));
    ASSERT_NE(rules.h, nullptr);
    ASSERT_EQ(rules.info.streams, 2u);
    ssubs_info a, b;
    ssub_get_info(rules.h, 0, &a);
    ssub_get_info(rules.h, 1, &b);
    // Class A's "xx" is a code that stands for no language. The lookup goes on to the rule of
    // class B, where "de" gives "ger", the bibliographic three-letter code, not "deu"; French is
    // likewise "fre".
    EXPECT_STREQ(a.language, "und");
    EXPECT_STREQ(b.language, "ger");
    kt::SubFile ttml(kt::read_data_file("sub/nested.ttml"));
    ASSERT_NE(ttml.h, nullptr);
    ssubs_info t;
    ssub_get_info(ttml.h, 0, &t);
    EXPECT_STREQ(t.language, "fre");
}

TEST(SubTtml, TimeExpressionsAndHead) {
    kt::SubFile f(kt::read_data_file("sub/nested.ttml"));
    ASSERT_NE(f.h, nullptr);
    std::vector<kt::SubCue> cues = kt::read_all(f.h);
    ASSERT_EQ(cues.size(), 5u);
    // frameRate 25: 00:00:02:12 is 2.48 s; tickRate 10 MHz; 0.1h.
    const uint64_t want[][2] = {{0, 1000}, {1000, 2480}, {3000, 3500}, {4000, 360000}, {5500, 6000}};
    // Entry 3 runs to 360 s although entry 4 starts at 5.5 s: TTML cues keep their own end and may
    // overlap, where SubRip cues end at the next start. 0.1h is 360 s, and frame 12 at 25 fps adds
    // 0.48 s.
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(cues[i].start, want[i][0] * kMs) << i;
        EXPECT_EQ(cues[i].end, want[i][1] * kMs) << i;
    }
    EXPECT_EQ(cues[1].text, "<p begin=\"00:00:01:00\" end=\"00:00:02:12\"><span>Un <span>deux</span></span><br/>trois</p>");
    // ssub_get_head is given no capacity, so the buffer must have the full SSUB_HEAD_SIZE. The
    // length comes back in len, and the tests build their string from that.
    uint8_t head[SSUB_HEAD_SIZE];
    uint32_t len = 0;
    ASSERT_EQ(ssub_get_head(f.h, head, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(head), len), "<head><metadata></metadata></head>");
    // Every embedded image leaves the head, an empty one too.
    kt::SubFile images(kt::bytes_of(
        "<?xml?><tt><head><metadata><smpte:image imagetype=\"PNG\">QUJD</smpte:image>a<smpte:image>REVG"
        "</smpte:image>b<smpte:data/>c<smpte:data>R0g=</smpte:data></metadata></head><body>"
        "<p begin=\"1s\" end=\"2s\">x</p></body></tt>"));
    ASSERT_NE(images.h, nullptr);
    ASSERT_EQ(ssub_get_head(images.h, head, &len), 0);
    // The letters a, b and c stand between the images so that the result shows what was cut: each
    // image or data element goes with its tags and content, and the text on both sides closes up.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(head), len), "<head><metadata>abc</metadata></head>");
    kt::SubFile srt(kt::read_data_file("sub/basic.srt"));
    // A head exists for TTML alone; for SubRip the call fails with the format error instead of
    // giving an empty head.
    EXPECT_EQ(ssub_get_head(srt.h, head, &len), SSUB_ERR_FORMAT);
    // An 8-bit file whose declaration says UTF-8 reports UTF-8.
    kt::SubFile decl(kt::bytes_of("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\xE9\xE9\xE9<tt><head></head><body>"
                                  "<p begin=\"00:00:01:00\" end=\"00:00:02:00\">x</p></body></tt>" + std::string(60, ' ')));
    ASSERT_NE(decl.h, nullptr);
    EXPECT_EQ(decl.info.encoding, uint32_t(KELOFF_TEXT_UTF8));
}

// Each xml:lang in force at a p has its own stream, in the order of their
// first cues: on the p itself or inherited from div and tt, through nested
// and empty divs; times count from a div's begin.
TEST(SubTtml, StreamPerLanguage) {
    // The same time may carry a cue in several languages: "One", "Eins" and "Un" are all shown
    // from 1 s to 2 s, each in its own stream with its own lead. In a single list they would have
    // to be put one after the other.
    kt::SubFile f(kt::read_data_file("sub/langs.ttml"));
    ASSERT_NE(f.h, nullptr) << f.err;
    struct Lang {
        const char *code;
        std::vector<Want> cues;
    } want[] = {
        {"eng", {{0, 1000, ""}, {1000, 2000, "<p begin=\"1s\" end=\"2s\">One</p>"}, {3000, 4000, "<p begin=\"3s\" end=\"4s\">Three</p>"}}},
        {"ger", {{0, 1000, ""}, {1000, 2000, "<p xml:lang=\"de\" begin=\"1s\" end=\"2s\">Eins</p>"}}},
        {"fre", {{0, 1000, ""}, {1000, 2000, "<p begin=\"1s\" end=\"2s\">Un</p>"}, {3000, 4000, "<p begin=\"3s\" end=\"4s\">Trois</p>"}}},
        {"spa", {{0, 11000, ""}, {11000, 12000, "<p begin=\"1s\" end=\"2s\">Once</p>"}}},
    };
    ASSERT_EQ(f.info.streams, 4u);
    // 11 s is expected although the cue "Once" ends at 12 s, so the duration is not simply the
    // latest end of all streams.
    EXPECT_EQ(f.info.duration, 11000 * kMs);
    for (uint32_t i = 0; i < 4; ++i) {
        ssubs_info si;
        ASSERT_EQ(ssub_get_info(f.h, i, &si), 0);
        EXPECT_STREQ(si.language, want[i].code) << i;
        // The handle reads one stream at a time here; read_all opens stream i and closes it again
        // before the next is opened.
        std::vector<kt::SubCue> got = kt::read_all(f.h, i);
        ASSERT_EQ(got.size(), want[i].cues.size()) << i;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].start, want[i].cues[k].start_ms * kMs) << i << " " << k;
            EXPECT_EQ(got[k].end, want[i].cues[k].end_ms * kMs) << i << " " << k;
            EXPECT_EQ(got[k].text, want[i].cues[k].text) << i << " " << k;
        }
    }
    uint8_t head[SSUB_HEAD_SIZE];
    uint32_t len = 0;
    // A head closed in its own start tag has nothing to deliver and counts as none, with the same
    // error as a format without heads.
    EXPECT_EQ(ssub_get_head(f.h, head, &len), SSUB_ERR_FORMAT);  // <head/>
    // Three-letter primary subtags stand as written; unknown ones are "und".
    for (auto [lang, code] : {std::pair{"yue-HK", "yue"}, {"pt_BR", "por"}, {"x-klingon", "und"}, {"", "und"}}) {
        kt::SubFile one(kt::bytes_of(std::string("<?xml version=\"1.0\"?><tt xml:lang=\"") + lang +
                                     "\"><body><p begin=\"1s\" end=\"2s\">x</p></body></tt>"));
        // The four tags cover a region after a hyphen, one after an underscore, a private tag and
        // an empty one. None of them may cost the file its stream: without a known code the cue is
        // still there, under "und".
        ASSERT_NE(one.h, nullptr) << lang;
        ssubs_info si;
        ssub_get_info(one.h, 0, &si);
        EXPECT_STREQ(si.language, code) << lang;
    }
}

// Prefixed element names (tt:p, as EBU-TT writes them) and SMPTE time
// codes: 29.97 fps with the frame numbers NTSC drop-frame skips.
TEST(SubTtml, PrefixedNamesAndSmpteTimeCodes) {
    kt::SubFile f(kt::read_data_file("sub/ebu.ttml"));
    ASSERT_NE(f.h, nullptr) << f.err;
    ASSERT_EQ(f.info.streams, 1u);
    ssubs_info si;
    ssub_get_info(f.h, 0, &si);
    EXPECT_STREQ(si.language, "ger");
    std::vector<kt::SubCue> got = kt::read_all(f.h);
    ASSERT_EQ(got.size(), 3u);
    // 30 frames; 1800 (60 s x 30 + 2 - 2 dropped); 17982; 18012, at 30000/1001.
    EXPECT_EQ(got[1].start, 10010000u);
    // Drop-frame skips two frame numbers at each minute but the tenth, so 00:01:00:02 is the
    // number right after 00:00:59:29 and stands for frame 1800. 1800 x 1001 / 30000 is 60.06 s, or
    // 600600000 units; reading the code as plain seconds and frames would give less.
    EXPECT_EQ(got[1].end, 600600000u);
    // Ten minutes by the numbers are 18000 frames less 18 skipped, two for each of nine minutes:
    // 17982. Times 1001 / 30000 that is 599.9994 s, and 30 frames later 601.0004 s. The exact
    // values show that the fraction is kept and not rounded to milliseconds.
    EXPECT_EQ(got[2].start, 5999994000u);
    EXPECT_EQ(got[2].end, 6010004000u);
    // The prefix stays in the delivered markup of the p, and in the head below; it is ignored just
    // for telling which element it is.
    EXPECT_EQ(got[1].text, "<tt:p begin=\"00:00:01:00\" end=\"00:01:00:02\"><tt:span>Hallo</tt:span><tt:br/>Welt</tt:p>");
    uint8_t head[SSUB_HEAD_SIZE];
    uint32_t len = 0;
    ASSERT_EQ(ssub_get_head(f.h, head, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(head), len), "<tt:head><tt:styling/></tt:head>");
}

TEST(SubTtml, Utf16FileDeliversUtf8) {
    std::string src = "<?xml version=\"1.0\"?><tt xml:lang=\"ja\"><body><p begin=\"1s\" end=\"2s\">\xE6\x97\xA5</p></body></tt>";
    std::vector<uint8_t> le = {0xFF, 0xFE};
    // ASCII and U+65E5 as UTF-16LE.
    for (size_t i = 0; i < src.size(); ++i) {
        // The character takes three bytes in src, E6 97 A5, and two in UTF-16LE, low byte first:
        // E5 65. Adding 2 to i, with the loop's own step, passes over all three. The other
        // characters are ASCII and get a zero high byte.
        if (uint8_t(src[i]) == 0xE6) {
            le.push_back(0xE5), le.push_back(0x65);
            i += 2;
            continue;
        }
        le.push_back(uint8_t(src[i])), le.push_back(0);
    }
    kt::SubFile f(le);
    ASSERT_NE(f.h, nullptr) << f.err;
    // Reports the encoding of the delivered text, not of the file: TTML entries come out as UTF-8
    // even from UTF-16, as the text comparison below confirms.
    EXPECT_EQ(f.info.encoding, uint32_t(KELOFF_TEXT_UTF8));
    std::vector<kt::SubCue> cues = kt::read_all(f.h);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[1].text, "<p begin=\"1s\" end=\"2s\">\xE6\x97\xA5</p>");
    ssubs_info si;
    ssub_get_info(f.h, 0, &si);
    EXPECT_STREQ(si.language, "jpn");
}

TEST(SubCapacity, CutsOnCharacterBoundariesAndReportsTheNeed) {
    // UTF-16 text whose UTF-8 form is longer than its file bytes.
    std::string text = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";  // three euro signs
    kt::SubFile f(kt::read_data_file("sub/utf16le.srt"));
    ASSERT_NE(f.h, nullptr);
    ssubs_info si;
    ssub_get_info(f.h, 0, &si);
    std::vector<kt::SubCue> full = kt::read_all(f.h);
    size_t longest = 0;
    for (auto &c : full) longest = std::max(longest, c.text.size());
    // A euro sign takes two bytes in UTF-16 and three in UTF-8, so a bound taken from the byte
    // count in the file could be too small for the converted text.
    EXPECT_LE(longest, si.max_text_len);

    kt::SubFile e(kt::bytes_of("1\n00:00:00,000 --> 00:00:01,000\n" + text + "\n"));
    ASSERT_NE(e.h, nullptr);
    void *s = ssubs_open(e.h, 0);
    ASSERT_NE(s, nullptr);
    uint32_t need = 0, len = 0;
    uint64_t t0, t1;
    // With no buffer and a capacity of 0 this call succeeds and gives the size needed, unlike
    // keloff_read, which answers the same question with an error.
    ASSERT_EQ(ssubs_get_frm(s, nullptr, 0, &need, &t0, &t1), 0);
    EXPECT_EQ(need, text.size() + 2);  // text, its LF, the NUL
    // The need is 9 + 1 + 1 = 11 bytes. A capacity of 4 holds one sign and the NUL, and so do 5
    // and 6; 10 holds all three signs but not the LF, and 11 holds everything, so len is 10 and 10
    // % 3 is 1. Below that len is a multiple of 3, as a cut sign is left out whole.
    for (uint32_t cap = 1; cap <= need; ++cap) {
        uint64_t zero = 0;
        // A cut entry counts as delivered, so each round has to go back to time 0 to get the same
        // one again.
        ssubs_seek(s, &zero);
        // Filled with a byte that is not 0, so that the NUL found at buf[len] must have been
        // written by the call.
        std::vector<uint8_t> buf(cap, 0xAA);
        ASSERT_EQ(ssubs_get_frm(s, buf.data(), cap, &len, &t0, &t1), 0);
        ASSERT_LT(len, cap);
        EXPECT_EQ(buf[len], 0);
        EXPECT_EQ(len % 3, cap == need ? 1u : 0u) << cap;  // whole euro signs (and the LF)
    }
    ssubs_close(s);

    // MicroDVD's growing text does not fit: -3, the cue stays current.
    uint32_t hint = fps_hint(25);
    kt::SubFile m(kt::bytes_of("{0}{25}a|b|c\n"), &hint);
    ASSERT_NE(m.h, nullptr);
    s = ssubs_open(m.h, 0);
    // As it stands in the file, "a|b|c" would fit in 6 bytes with its NUL. Each bar becomes CRLF,
    // which makes 7 bytes and the NUL, so 6 are too few and 8 are exactly enough.
    uint8_t small[6], big[8];
    EXPECT_EQ(ssubs_get_frm(s, small, sizeof small, &len, &t0, &t1), SSUB_ERR_SMALL);
    EXPECT_EQ(ssubs_get_frm(s, big, sizeof big, &len, &t0, &t1), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(big), len), "a\r\nb\r\nc");
    ssubs_close(s);
}

TEST(SubSeek, BetweenEntriesAndBoundedCalls) {
    kt::SubFile f(kt::read_data_file("sub/basic.srt"));
    ASSERT_NE(f.h, nullptr);
    void *s = ssubs_open(f.h, 0);
    ASSERT_NE(s, nullptr);
    // The seek writes the time it reached back into its argument, and the next read must start
    // there. Targets inside an entry go back to its start: 1500 ms to 1000 and 3000 ms to 2500. A
    // target past the end lands on the closing entry at 7250 ms.
    struct {
        uint64_t target, reached, next_start;
    } cases[] = {{0, 0, 0},
                 {1000 * kMs, 1000 * kMs, 1000 * kMs},
                 {1500 * kMs, 1000 * kMs, 1000 * kMs},
                 {3000 * kMs, 2500 * kMs, 2500 * kMs},
                 {100000 * kMs, 7250 * kMs, 7250 * kMs}};
    for (auto &c : cases) {
        uint64_t t = c.target;
        // Empties the log of I/O calls, so that what is checked below belongs to this seek and
        // this read alone.
        f.mem.clear_log();
        ASSERT_EQ(ssubs_seek(s, &t), 0);
        EXPECT_EQ(t, c.reached);
        EXPECT_TRUE(f.mem.calls.empty());  // the index is in memory
        uint8_t buf[256];
        uint32_t len;
        uint64_t t0, t1;
        // At least 0 and not equal to 0, because the last target reads the final entry, for which
        // the return may be 1.
        ASSERT_GE(ssubs_get_frm(s, buf, sizeof buf, &len, &t0, &t1), 0);
        EXPECT_EQ(t0, c.next_start);
        EXPECT_LE(f.mem.calls.size(), 2u);  // one setpos, one read
    }
    ssubs_close(s);
    // SAMI: a seek to 0 before a later first entry delivers the empty lead.
    kt::SubFile m(kt::bytes_of("<SAMI><SYNC Start=2000><P>x</SAMI>"));
    s = ssubs_open(m.h, 0);
    uint64_t t = 0;
    ssubs_seek(s, &t);
    uint8_t buf[16];
    // len, t0 and t1 start with values other than the expected ones, so a call that left them
    // untouched would fail the checks.
    uint32_t len = 9;
    uint64_t t0 = 9, t1 = 0;
    EXPECT_EQ(ssubs_get_frm(s, buf, sizeof buf, &len, &t0, &t1), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(t0, 0u);
    EXPECT_EQ(t1, 2000 * kMs);
    EXPECT_EQ(ssubs_get_frm(s, buf, sizeof buf, &len, &t0, &t1), 0);  // the last entry: 0
    EXPECT_EQ(ssubs_get_frm(s, buf, sizeof buf, &len, &t0, &t1), 1);  // after it: 1
    ssubs_close(s);
}

TEST(SubContract, HandlesAndArguments) {
    int32_t err = 0;
    // A null io is refused before it is used, and err is optional: the second call below passes
    // null for it too and must still return null.
    EXPECT_EQ(ssub_create(nullptr, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, SSUB_ERR_HANDLE);
    EXPECT_EQ(ssub_create(nullptr, nullptr, nullptr, nullptr), nullptr);
    kt::SubFile f(kt::read_data_file("sub/basic.srt"));
    ASSERT_NE(f.h, nullptr);
    // Its address plays a pointer the library never handed out. The calls that get it must answer
    // with an error, or do nothing, without taking it for one of their own.
    int other = 0;
    ssubs_info si;
    uint8_t buf[8];
    uint32_t len;
    uint64_t t = 0, t1;
    f.mem.clear_log();
    EXPECT_EQ(ssub_get_info(nullptr, 0, &si), SSUB_ERR_HANDLE);
    EXPECT_EQ(ssub_get_info(&other, 0, &si), SSUB_ERR_HANDLE);
    // The file has one stream, so index 1 is the first one out of range. Opening it gives null and
    // asking for it gives the handle error.
    EXPECT_EQ(ssub_get_info(f.h, 1, &si), SSUB_ERR_HANDLE);
    EXPECT_EQ(ssubs_open(f.h, 1), nullptr);
    EXPECT_EQ(ssubs_open(&other, 0), nullptr);
    EXPECT_EQ(ssubs_get_frm(&other, buf, 8, &len, &t, &t1), SSUB_ERR_HANDLE);
    EXPECT_EQ(ssubs_get_frm(f.h, buf, 8, &len, &t, &t1), SSUB_ERR_HANDLE);  // a file handle is no stream
    EXPECT_EQ(ssubs_seek(nullptr, &t), SSUB_ERR_HANDLE);
    EXPECT_EQ(ssubs_get_info(nullptr, &si), SSUB_ERR_HANDLE);
    EXPECT_EQ(ssub_get_head(nullptr, buf, &len), SSUB_ERR_HANDLE);
    ssubs_close(nullptr);
    ssub_delete(nullptr);
    ssub_delete(&other);
    // None of the refused calls above may have reached the caller's I/O: arguments are checked
    // before a file is opened or read.
    EXPECT_TRUE(f.mem.calls.empty());
    void *s = ssubs_open(f.h, 0);
    ASSERT_NE(s, nullptr);
    // A stream can be open once at a time. The second open gives null and leaves the first usable,
    // as the reads below show; after ssubs_close it can be opened again.
    EXPECT_EQ(ssubs_open(f.h, 0), nullptr);  // already open
    // The entry points named for a format check it against the file's: the SSA one refuses this
    // SubRip stream with the format error, and the SubRip one then delivers the first entry, so
    // the refusal did not use it up.
    EXPECT_EQ(sssa_get_frm(s, buf, 8, &len, &t, &t1), SSUB_ERR_FORMAT);
    EXPECT_EQ(ssrts_get_frm(s, buf, 8, &len, &t, &t1), 0);
    ssubs_close(s);
    EXPECT_EQ(f.mem.open_handles(), 0);
    EXPECT_EQ(ssub_parse_build_idx(f.h, nullptr), 0);  // built already: unchanged
    EXPECT_EQ(ssub_get_info(f.h, 0, &si), 0);
    EXPECT_EQ(f.info.streams, 1u);
}

TEST(SubFaults, FailingCallbacks) {
    std::vector<uint8_t> bytes = kt::read_data_file("sub/basic.srt");
    // Creating a handle opens the file twice, one after the other. Whichever open fails, no handle
    // of the other may stay behind.
    for (int k = 1; k <= 2; ++k) {
        kt::MemIo mem(bytes);
        mem.fail_open_at = k;  // detection's open, then the builder's
        int32_t err = 0;
        EXPECT_EQ(ssub_create(mem.io(), nullptr, nullptr, &err), nullptr);
        EXPECT_EQ(err, SSUB_ERR_OPEN);
        EXPECT_EQ(mem.open_handles(), 0);
    }
    // Three cuts: nothing readable, an end inside the first lines, and one just 3 bytes short. The
    // last matters most, since a builder that took it for the end of the file would deliver nearly
    // all cues and report success.
    for (int64_t limit : {int64_t(0), int64_t(10), int64_t(bytes.size() - 3)}) {
        kt::MemIo mem(bytes);
        mem.read_limit = limit;  // reads end early: a failure, not a shorter index
        int32_t err = 0;
        EXPECT_EQ(ssub_create(mem.io(), nullptr, nullptr, &err), nullptr) << limit;
        EXPECT_EQ(err, SSUB_ERR_OPEN) << limit;
    }
    {
        kt::MemIo mem(bytes);
        mem.fail_getsize = true;
        int32_t err = 0;
        EXPECT_EQ(ssub_create(mem.io(), nullptr, nullptr, &err), nullptr);
        EXPECT_EQ(err, SSUB_ERR_OPEN);
    }
    // A read callback that fails part-way, in every format's builder: an
    // I/O failure, never an index that ends early.
    for (const char *name : {"basic.srt", "basic.sub", "basic.mpsub", "basic.subviewer", "basic.smi", "basic.ass",
                             "basic.ttml", "utf16le.srt"}) {
        const std::vector<uint8_t> file = kt::read_data_file(std::string("sub/") + name);
        kt::MemIo mem(file);
        // Half of the file puts the failure behind what detection needs to begin with but before
        // the last cue. The handle count is checked too, as each builder has its own way out on an
        // error.
        mem.fail_read_at = int64_t(file.size() / 2);
        int32_t err = 0;
        EXPECT_EQ(ssub_create(mem.io(), nullptr, nullptr, &err), nullptr) << name;
        EXPECT_EQ(err, SSUB_ERR_OPEN) << name;
        EXPECT_EQ(mem.open_handles(), 0) << name;
    }
    kt::SubFile f(bytes);
    ASSERT_NE(f.h, nullptr);
    // The count of opens runs from the start of mem, so the next one is opens() + 1; 0 switches
    // the failure off again.
    f.mem.fail_open_at = f.mem.opens() + 1;
    EXPECT_EQ(ssubs_open(f.h, 0), nullptr);
    f.mem.fail_open_at = 0;
    // Succeeds because the failed open did not leave the stream marked as open.
    void *s = ssubs_open(f.h, 0);
    ASSERT_NE(s, nullptr);
    uint8_t buf[64];
    uint32_t len;
    uint64_t t0, t1;
    ASSERT_EQ(ssubs_get_frm(s, buf, sizeof buf, &len, &t0, &t1), 0);  // the empty lead reads nothing
    // A limit of 0 makes the next read fail and -1 lifts it. This has to wait until the lead is
    // past, since the lead needs no read and would succeed. The failure must leave the cue
    // current: the retry gives it whole, not the one after it.
    f.mem.read_limit = 0;
    EXPECT_EQ(ssubs_get_frm(s, buf, sizeof buf, &len, &t0, &t1), SSUB_ERR_OPEN);
    f.mem.read_limit = -1;
    EXPECT_EQ(ssubs_get_frm(s, buf, sizeof buf, &len, &t0, &t1), 0);  // the same cue again
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "Hello <i>world</i>\n");
    ssubs_close(s);
}

TEST(SubFaults, AllocationFailures) {
    for (const char *file : {"sub/utf16be.srt", "sub/two_lang.smi", "sub/styles.ass", "sub/nested.ttml", "sub/langs.ttml",
                             "sub/basic.sub", "sub/basic.mpsub", "sub/basic.subviewer"}) {
        std::vector<uint8_t> bytes = kt::read_data_file(file);
        uint32_t hint = fps_hint(25);
        // What each stream gives without failures. The runs below may deliver nothing, but what
        // they do deliver must equal this.
        std::vector<std::vector<kt::SubCue>> clean;
        {
            kt::SubFile f(bytes, &hint);
            ASSERT_NE(f.h, nullptr) << file;
            for (uint32_t i = 0; i < f.info.streams; ++i) clean.push_back(kt::read_all(f.h, i));
        }
        // The first function is run under failing allocations, the second checks after a run that
        // nothing is still allocated. The SubFile lives inside the first, so it is gone by then
        // and whatever is left would be a leak.
        int allocations = kt::for_each_alloc_failure(
            [&] {
                kt::SubFile f(bytes, &hint);
                if (!f.h) {
                    EXPECT_EQ(f.err, SSUB_ERR_MEMORY) << file;
                    return;
                }
                ASSERT_EQ(f.info.streams, clean.size()) << file;
                if (f.info.format == SSUB_FMT_TTML) {
                    static uint8_t head[SSUB_HEAD_SIZE];
                    uint32_t len = 0;
                    int32_t rc = ssub_get_head(f.h, head, &len);
                    // Two outcomes are allowed: out of memory, or what the file gives without
                    // failures. For langs.ttml, whose head is empty, that is the format error; for
                    // the other TTML file it is 0.
                    EXPECT_TRUE(rc == SSUB_ERR_MEMORY || rc == (std::string(file) == "sub/langs.ttml" ? SSUB_ERR_FORMAT : 0))
                        << file << " " << rc;
                }
                for (uint32_t i = 0; i < f.info.streams; ++i) {
                    void *s = ssubs_open(f.h, i);
                    if (!s) continue;  // the open's allocation failed: no stream, no partial one
                    // Closed at once because read_all opens the same stream itself and a second
                    // open would be refused, giving an empty list that the next lines would take
                    // for a failed allocation.
                    ssubs_close(s);
                    std::vector<kt::SubCue> got = kt::read_all(f.h, i);
                    // An empty list means that read_all's own open failed. Once it has begun, the
                    // list must be complete: one that ends early is an error here.
                    if (got.empty()) continue;
                    ASSERT_EQ(got.size(), clean[i].size()) << file;
                    for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].text, clean[i][k].text);
                }
            },
            [&](int, const kt::AllocFaults &faults) { EXPECT_EQ(faults.live(), 0) << file; });
        EXPECT_GE(allocations, 4) << file;  // context, stream, cues, reader (+ work areas)
    }
}

TEST(SubHostile, BoundedAndClear) {
    uint32_t hint = fps_hint(25);
    std::vector<std::string> inputs = {
        "1\n99999999999999999999999:99999999999999999999:9999999999999,99999999999 --> 999999999999999999999:0:0,0\nx\n",
        "{99999999999999999999999}{99999999999999999999999}x\n",
        "FORMAT=TIME\n1e308 1e308\nx\n99999999999999999999999 99999999999999999999999\ny\n",
        "<SAMI><SYNC Start=99999999999999999999999999><P Class=" + std::string(5000, 'A') + ">x<!-- never",
        "<SAMI><STYLE>." + std::string(3000, 'b') + " { lang: " + std::string(100, '{') + "<SYNC Start=1><P>&nbsp",
        "<?xml?><tt><p begin=\"" + std::string(4000, '9') + "\" end=\"1s\">" + std::string(20000, '<') + "</tt>",
        "<?xml?><tt><head><smpte:data>" + std::string(10000, 'x'),
        "<?xml?><tt><body>" + std::string(20000, 'd') + "<p begin end=>",
        "[Script Info]\n[Events]\nDialogue: 0,9999999999999:99:99.99,0:0:0.0," + std::string(10000, '{') + "\n",
        std::string(5000, '\0') + "-->" + std::string(5000, '\0'),
        "-->\n-->\n-->\n-->\n-->\n-->\n-->\n-->\n-->\n-->\n-->\n-->\n",
    };
    // What each input gives is left open. It may be refused, with an error or with 0 when it
    // parses but holds no cue; if it opens, its streams must come to an end and stay small.
    for (const std::string &in : inputs) {
        kt::SubFile f(kt::bytes_of(in), &hint);
        if (!f.h) {
            EXPECT_LE(f.err, 0);
            continue;
        }
        for (uint32_t i = 0; i < f.info.streams; ++i) {
            // A capacity of 64 also makes long texts go through the cutting, or through the answer
            // that the buffer is too small.
            std::vector<kt::SubCue> cues = kt::read_all(f.h, i, 64);
            EXPECT_LT(cues.size(), 100u);
            // The largest time there is: the seek must settle on an entry without overflowing when
            // it compares.
            uint64_t t = UINT64_MAX;
            void *s = ssubs_open(f.h, i);
            ssubs_seek(s, &t);
            ssubs_close(s);
        }
    }
}

// TTML nesting deeper than the scopes kept, closing tags without their
// opening ones, and more languages than streams: bounded and still right
// where it can be.
TEST(SubHostile, TtmlDeepNestingAndManyLanguages) {
    // Starts with two closing tags that have no partner in the body; they must not take away the
    // language set on tt. Then 100 divs are opened, the eleventh in German, and the p inside
    // inherits it across 89 more. After 100 closing tags the count must be back where it was, so
    // that "out" is English again.
    std::string deep = "<?xml?><tt xml:lang=\"en\"><body></div></div></body>";
    for (int i = 0; i < 100; ++i) deep += i == 10 ? "<div xml:lang=\"de\">" : "<div>";
    deep += "<p begin=\"1s\" end=\"2s\">in</p>";
    for (int i = 0; i < 100; ++i) deep += "</div>";
    // The element name of 5000 letters has a begin but is no p, so it adds no cue.
    deep += "<p begin=\"3s\" end=\"4s\">out</p><" + std::string(5000, 'n') + " begin=\"5s\"></body></tt>";
    kt::SubFile f(kt::bytes_of(deep));
    ASSERT_NE(f.h, nullptr) << f.err;
    ASSERT_EQ(f.info.streams, 2u);
    ssubs_info a, b;
    ssub_get_info(f.h, 0, &a);
    ssub_get_info(f.h, 1, &b);
    // Streams stand in the order of their first cues, so German comes first although English is
    // set on the outermost element.
    EXPECT_STREQ(a.language, "ger");
    EXPECT_STREQ(b.language, "eng");
    EXPECT_EQ(kt::read_all(f.h, 1).size(), 2u);  // the empty lead-in and "out"
    std::string many = "<?xml?><tt><body>";
    // 40 tags, l0 to l39, each with one cue and each starting a second after the one before, so
    // the order of the languages is fixed.
    for (int i = 0; i < 40; ++i)
        many += "<p xml:lang=\"l" + std::to_string(i) + "\" begin=\"" + std::to_string(i + 1) + "s\" end=\"50s\">x</p>";
    many += "</body></tt>";
    kt::SubFile m(kt::bytes_of(many));
    ASSERT_NE(m.h, nullptr) << m.err;
    EXPECT_EQ(m.info.streams, uint32_t(SSUB_MAX_STREAMS));  // the 33rd language on are dropped
}

TEST(SubHostile, ManyTinyCuesStayProportional) {
    std::string file;
    const int kCues = 200000;
    file.reserve(kCues * 12);
    // At 1000 fps a frame is 1 ms. Cue 0 runs from 1 to 2 ms and cue 1 from 3 to 4 ms, so there is
    // a gap before each cue and the index gets the most entries it can for this many lines.
    for (int i = 0; i < kCues; ++i) file += "{" + std::to_string(2 * i + 1) + "}{" + std::to_string(2 * i + 2) + "}x\n";
    uint32_t hint = fps_hint(1000);
    kt::AllocFaults count;
    {
        kt::SubFile f(kt::bytes_of(file), &hint);
        ASSERT_NE(f.h, nullptr);
        std::vector<kt::SubCue> cues = kt::read_all(f.h);
        EXPECT_EQ(cues.size(), size_t(2 * kCues + 1));  // each cue and the gap before it, and the close
        // Cue i is entry 2i + 1. The last one, 199999, is therefore entry 399999, and its start
        // frame is also 399999, so an entry lost on the way would shift the time found here.
        EXPECT_EQ(cues[2 * kCues - 1].start, uint64_t(2 * kCues - 1) * kMs);
    }
    // A cue needs 2 x 32 = 64 bytes of index for a line of about 18 bytes, less than 4 times the
    // file. 16 times leaves room for the rest, but not for a fixed large block per cue.
    EXPECT_LT(count.peak_bytes(), file.size() * 16);  // 32-byte entries, two per cue
    EXPECT_EQ(count.live(), 0);
}

}  // namespace

namespace {

TEST(SubText, ExportedConversionsRoundTrip) {
    // One character of each UTF-8 length: 1 + 2 + 3 + 4 = 10 bytes, 4 code points, and 5 units of
    // UTF-16, since the last one needs a surrogate pair. The counts below all follow from this.
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, é, €, U+1F600
    const uint8_t *u8 = reinterpret_cast<const uint8_t *>(s.data());
    uint32_t n = uint32_t(s.size());
    EXPECT_EQ(ssub_utf8_length(u8, n), 4u);
    uint16_t u16[8] = {};
    ASSERT_EQ(ssub_utf8_to_utf16_length(u8, n), 5u);
    ASSERT_EQ(ssub_utf8_to_utf16(u8, n, u16, 8), 5u);
    EXPECT_EQ(ssub_strlen16(u16), 5u);
    EXPECT_EQ(ssub_utf8_to_utf16(u8, n, u16, 4), 3u);  // the surrogate pair does not fit whole
    // Converts again in full, as the call before stopped after three units and the way back needs
    // all five.
    ssub_utf8_to_utf16(u8, n, u16, 8);
    uint8_t back[16];
    // Host order is little-endian on every target.
    EXPECT_EQ(ssub_utf16_to_utf8_length(reinterpret_cast<uint8_t *>(u16), 5, 0), n);
    uint32_t m = ssub_utf16_to_utf8(reinterpret_cast<uint8_t *>(u16), 5, back, sizeof back, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back), m), s);
    // "a" and "é" take 3 bytes, and the euro sign would need 6 in all, so a capacity of 5 ends
    // after 3. In the same way 9 bytes further down hold 6, since the last character would make it
    // 10.
    EXPECT_EQ(ssub_utf16_to_utf8(reinterpret_cast<uint8_t *>(u16), 5, back, 5, 0), 3u);  // never half an €
    uint32_t u32[8];
    ASSERT_EQ(ssub_utf8_to_utf32(u8, n, u32, 8), 4u);
    EXPECT_EQ(u32[3], 0x1F600u);
    EXPECT_EQ(ssub_utf32_to_utf8_length(u32, 4), n);
    EXPECT_EQ(ssub_utf32_to_utf8(u32, 4, back, 9), 6u);
    uint32_t size = 0;
    // Offset 3 is past the 1 byte of "a" and the 2 of "é", at the first byte of the euro sign. The
    // size given back is how far to go to the next character.
    EXPECT_EQ(ssub_utf32_from_utf8_at(u8 + 3, n - 3, &size), 0x20ACu);
    EXPECT_EQ(size, 3u);
    // The sequence is cut after two of its three bytes. It gives the replacement character and
    // must not read a third byte.
    EXPECT_EQ(ssub_utf32_from_utf8_at(reinterpret_cast<const uint8_t *>("\xE2\x82"), 2, &size), 0xFFFDu);
    const uint16_t ab[] = {'a', 'b', 0}, ac[] = {'a', 'c', 0};
    uint16_t copy[3];
    EXPECT_LT(ssub_strcmp16(ab, ac), 0);
    EXPECT_EQ(ssub_strncmp16(ab, ac, 1), 0);
    EXPECT_EQ(ssub_strzcmp16(ab, ac, 1), 1);  // "ab" is longer than one unit of b
    EXPECT_EQ(ssub_strzcmp16(ab, ab, 2), 0);
    // The copy includes the closing 0, which is why the target has three units for "ab", and the
    // call returns its target.
    EXPECT_EQ(ssub_strcmp16(ssub_strcpy16(copy, ab), ab), 0);
    const uint32_t w[] = {1, 2, 0};
    EXPECT_EQ(ssub_strlen32(w), 2u);
    EXPECT_EQ(ssub_strnlen32(w, 1), 1u);
}

}  // namespace

namespace {

TEST(SubText, CharacterReaderOverTheCallersHandle) {
    const std::string text = "Start=1250 X; rate 23.976 {end} TAIL";
    for (uint32_t encoding : {uint32_t(KELOFF_TEXT_UTF8), uint32_t(KELOFF_TEXT_UTF16BE)}) {
        std::vector<uint8_t> bytes;
        for (char c : text) {
            if (encoding == KELOFF_TEXT_UTF16BE) bytes.push_back(0);
            bytes.push_back(uint8_t(c));
        }
        kt::MemIo mem(bytes);
        keloff_fh fh = mem.io()->open(mem.io(), 0, 0);
        ssub_buf rd;
        // A buffer of 16 bytes is smaller than the text, 36 bytes in UTF-8 and 72 in UTF-16, so
        // the calls below have to work across refills.
        ASSERT_EQ(ssub_buf_init(mem.io(), fh, &rd, 16, encoding), 0);
        // Distances are in bytes, not characters, so the expected values are multiplied by w, the
        // bytes of one character.
        uint32_t c = 0, w = encoding == KELOFF_TEXT_UTF8 ? 1 : 2;
        EXPECT_EQ(ssub_buf_search(&rd, '='), int64_t(5 * w));  // the cursor stays
        EXPECT_EQ(ssub_buf_peek_ch(&rd, &c), 0);
        EXPECT_EQ(c, uint32_t('S'));
        EXPECT_EQ(ssub_buf_skip_ch_ex(&rd, 'x', ';', 3, 1), -1);  // the limit ends it
        // A search counts the characters before the match, a skip counts the match as well. The
        // limited skip above failed but had gone past "Sta", so "rt=" is left up to the sign: 3
        // characters.
        EXPECT_EQ(ssub_buf_skip_ch(&rd, '='), int64_t(3 * w));
        EXPECT_EQ(ssub_read_num(&rd), 1250u);
        EXPECT_EQ(ssub_buf_skip_ch_ex(&rd, 'x', 0, 0, 0), int64_t(2 * w));  // 'X' taken for 'x' (not exact)
        // Stops in front of the "2" without taking it; otherwise the number read next would be
        // 3.976.
        EXPECT_EQ(ssub_buf_meet_ch(&rd, '2'), 0);
        EXPECT_NEAR(ssub_read_num_f(&rd), 23.976, 1e-9);
        EXPECT_EQ(ssub_buf_skip_str(&rd, "end}"), 1);
        EXPECT_EQ(ssub_buf_get_ch(&rd, &c), 0);
        EXPECT_EQ(c, uint32_t(' '));
        // Skips "T" and "A", so "I" is next. The later skip of 100 bytes has just "L" before the
        // end and gives 0 instead of 1.
        EXPECT_EQ(ssub_buf_skip(&rd, 2 * w), 1);
        EXPECT_EQ(ssub_buf_get_ch(&rd, &c), 0);
        EXPECT_EQ(c, uint32_t('I'));
        EXPECT_EQ(ssub_buf_skip(&rd, 100), 0);
        EXPECT_EQ(ssub_buf_get_ch(&rd, &c), 1);
        // At the end of the text the number reader gives 1, so its value alone does not tell that
        // nothing was left to read; ssub_buf_get_ch does.
        EXPECT_EQ(ssub_read_num(&rd), 1u);
        // The reader works on the caller's handle and does not own it, so the caller closes it,
        // after the reader has been put away.
        ssub_buf_deinit(&rd);
        mem.io()->close(fh);
    }
    // Past each "Dialogue:", a doubled 'D' included; 1 at the end.
    kt::MemIo mem(kt::bytes_of("Comment: x\nDDialogue: 0,a\nDialogue:b"));
    keloff_fh fh = mem.io()->open(mem.io(), 0, 0);
    ssub_buf rd;
    ASSERT_EQ(ssub_buf_init(mem.io(), fh, &rd, 16, KELOFF_TEXT_UTF8), 0);
    uint32_t c = 0;
    // Leaves the cursor right after the colon: the first hit continues with a space, the second,
    // written without one, with "b". In "DDialogue:" the second D has to count as a new beginning,
    // or that line would be missed.
    EXPECT_EQ(ssub_moveToDialogue(&rd), 0);
    EXPECT_EQ(ssub_buf_get_ch(&rd, &c), 0);
    EXPECT_EQ(c, uint32_t(' '));
    EXPECT_EQ(ssub_moveToDialogue(&rd), 0);
    EXPECT_EQ(ssub_buf_get_ch(&rd, &c), 0);
    EXPECT_EQ(c, uint32_t('b'));
    EXPECT_EQ(ssub_moveToDialogue(&rd), 1);
    ssub_buf_deinit(&rd);
    mem.io()->close(fh);
}

}  // namespace

namespace {

TEST(SubText, ScriptExtractionAndSsaTime) {
    // In these rows rc is 1 where the text stops at the closing tag of something around it, BODY
    // or div, and 0 where it stops at the next SYNC, at its own closing p tag or at the end of the
    // input.
    struct {
        bool ttml;
        const char *in, *out;
        int32_t rc;
    } cases[] = {
        {false, "Hello<br>World\r\n<SYNC Start=5>", "Hello\r\nWorld", 0},
        {false, "a<!-- x -->b<font color=red>c</font>&NBSP;d</BODY>", "abc d", 1},
        {false, "<!-- open", " open", 0},  // no "-->": only "<!--" goes
        // The ASCII character references (with their ';'); others stay as written.
        {false, "Tom &amp; Jerry &lt;3 &quot;x&quot; &apos;y&apos; &gt; &amp &copy; &AMP;", "Tom & Jerry <3 \"x\" 'y' > &amp &copy; &AMP;", 0},
        {true, "<p begin=\"1s\">a\nb</p>tail", "<p begin=\"1s\">a\r\nb</p>", 0},
        {true, "<p>a&nbsp;b</div>", "<p>a b", 1},
    };
    for (auto &c : cases) {
        uint32_t n = uint32_t(std::strlen(c.in)), len = 0;
        // Twice the input and one more: a lone LF becomes CRLF, so in the worst case each byte
        // turns into two, and the NUL comes on top. The fill byte shows that the NUL was written.
        std::vector<uint8_t> dst(2 * n + 1, 0xAA);
        const uint8_t *src = reinterpret_cast<const uint8_t *>(c.in);
        int32_t rc = c.ttml ? sttml_parse_get_script(src, dst.data(), n, &len) : ssmi_parse_get_script(src, dst.data(), n, &len);
        EXPECT_EQ(rc, c.rc) << c.in;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(dst.data()), len), c.out) << c.in;
        EXPECT_EQ(dst[len], 0);
    }
    kt::MemIo mem(kt::bytes_of("  0:00:01.50,0:00:03-00"));
    keloff_fh fh = mem.io()->open(mem.io(), 0, 0);
    ssub_buf rd;
    ASSERT_EQ(ssub_buf_init(mem.io(), fh, &rd, 64, KELOFF_TEXT_UTF8), 0);
    uint64_t t = 0;
    // Returns the first character that is no space but leaves it unread, so the time that follows
    // is still read from its first digit.
    EXPECT_EQ(sssa_skip_space(&rd), '0');
    EXPECT_EQ(sssa_read_time(&rd, &t), 0);
    // ".50" are hundredths, so the time is 1.5 s, or 15000000 units.
    EXPECT_EQ(t, 15000000u);
    uint32_t comma;
    // The time ends in front of the comma, which the caller has to take before it reads the next
    // one.
    ssub_buf_get_ch(&rd, &comma);
    // "-" does not separate seconds from hundredths, so "0:00:03-00" is an error and not taken for
    // 3 s.
    EXPECT_EQ(sssa_read_time(&rd, &t), SSUB_ERR_FORMAT);
    ssub_buf_deinit(&rd);
    mem.io()->close(fh);
}

}  // namespace
